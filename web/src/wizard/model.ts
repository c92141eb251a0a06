// The wizard's key step: store a typed key, then require a configured, connected cloud.
import * as app from '../app/model';
import { formError } from '../errors';

/** Resolves with the account balance once the cloud answers; rejects with the reason. */
export async function connectKey(key: string): Promise<string | null> {
  if (key) await app.saveConfig({ api_key: key });
  const status = await app.refreshStatus();
  if (!status) throw app.store.get().statusError;
  if (!status.configured) throw formError('not_configured');
  if (!status.cloud.connected) throw formError(status.cloud.error || 'cloud_unreachable');
  return status.account?.balance ?? null;
}

export { formError as formCheck };
