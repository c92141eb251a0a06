import { useRef, useState } from 'preact/hooks';
import { api, type ConfigView } from '../api';
import * as app from '../app/model';
import { errorText, formError } from '../errors';
import { t } from '../i18n/i18n';
import { Card, Check, ErrorBox, Field, OkBox, useSaid } from '../ui/components';
import { queueLabel, settingsChanges, settingsFromConfig, urlDropsKey, validHours, type SettingsForm } from './model';
import { SecurityFields } from './security';

function docsURL(cloudURL: string): string {
  try {
    return new URL('/docs', cloudURL).href;
  } catch {
    return '';
  }
}

function Password({ locked }: { locked: boolean }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [error, setError] = useSaid();
  const [ok, setOk] = useSaid();
  const [busy, setBusy] = useState(false);
  if (locked) {
    return (
      <Card title={t('set.password')}>
        <p class="muted">{t('set.pw_locked')}</p>
      </Card>
    );
  }
  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setOk(null);
    if (next.length < 10) return setError(() => errorText(formError('weak_password')));
    setBusy(true);
    try {
      await api.password(current, next);
      setCurrent('');
      setNext('');
      setOk(() => t('set.pw_changed'));
    } catch (err) {
      setError(() => errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title={t('set.password')}>
      <form onSubmit={submit} noValidate>
        <Field label={t('set.pw_current')} render={(id) => (
          <input id={id} type="password" autocomplete="current-password" value={current}
            onInput={(e) => setCurrent(e.currentTarget.value)} />
        )} />
        <Field label={t('set.pw_new')} hint={t('setup.min')} render={(id, hint) => (
          <input id={id} type="password" autocomplete="new-password" minLength={10} aria-describedby={hint} value={next}
            onInput={(e) => setNext(e.currentTarget.value)} />
        )} />
        <ErrorBox text={error} />
        <OkBox text={ok} />
        <button type="submit" class="btn" disabled={busy}>{t('set.pw_change')}</button>
      </form>
    </Card>
  );
}

export function Settings({ s, config }: { s: app.AppState; config: ConfigView }) {
  const [form, setForm] = useState<SettingsForm>(() => settingsFromConfig(config));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useSaid();
  const [ok, setOk] = useSaid();
  const set = (patch: Partial<SettingsForm>) => {
    setForm({ ...form, ...patch });
    setOk(null);
  };
  // While the hours field holds no valid number, the option keeps the last one that was.
  const shownHours = useRef(config.queue_hours);
  shownHours.current = validHours(form.queue_hours) ?? shownHours.current;
  const locked = (k: string) => app.lockedBy(k);
  const keyLock = locked('api_key');
  const urlLock = locked('cloud_url') ?? (keyLock !== null ? keyLock : null);

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setOk(null);
    const r = settingsChanges(config, form, (k) => locked(k) !== null);
    if (!r.ok) return setError(() => errorText(formError(r.code, r.message)));
    setBusy(true);
    try {
      const c = await app.saveConfig(r.changes);
      setForm(settingsFromConfig(c));
      setOk(() => t('common.saved'));
    } catch (err) {
      setError(() => errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="page">
      <h1>{t('nav.settings')}</h1>
      <form onSubmit={submit} class="stack" noValidate>
        <Card title={t('set.cloud')}>
          <Field label={t('set.key')} locked={keyLock}
            hint={config.api_key_set ? t('set.key_set', { hint: config.api_key_hint || '…' }) : t('set.key_none')}
            render={(id, hint) => (
              <input id={id} class="mono" autocomplete="off" spellcheck={false} aria-describedby={hint}
                disabled={keyLock !== null} value={form.api_key}
                placeholder={config.api_key_set ? '••••••••' + config.api_key_hint : ''}
                onInput={(e) => set({ api_key: e.currentTarget.value })} />
            )} />
          {config.api_key_set && keyLock === null && (
            <Check label={t('set.key_remove')} checked={form.remove_key} onChange={(v) => set({ remove_key: v })} />
          )}
          <Field label={t('set.cloud_url')} locked={urlLock} render={(id, hint) => (
            <input id={id} type="url" class="mono" spellcheck={false} aria-describedby={hint}
              disabled={urlLock !== null} value={form.cloud_url}
              onInput={(e) => set({ cloud_url: e.currentTarget.value })} />
          )} />
          {urlDropsKey(config, form) && <p class="msg msg-warn" role="status">{t('set.url_drops_key')}</p>}
        </Card>

        <Card title={t('set.security')}>
          <SecurityFields form={form} env={s.env} withHosts onChange={(f) => set(f)} />
        </Card>

        <Card title={t('set.queue')}>
          <p class="muted">{t('set.queue_hint')}</p>
          <fieldset class="choices" disabled={locked('queue_mode') !== null}>
            <legend class="sr-only">{t('set.queue')}</legend>
            {(['off', 'hours', 'unlimited'] as const).map((m) => (
              <label class={form.queue_mode === m ? 'choice selected' : 'choice'}>
                <input type="radio" name="queue_mode" value={m} checked={form.queue_mode === m}
                  onChange={() => set({ queue_mode: m })} />
                <span><strong>{queueLabel(m, shownHours.current)}</strong></span>
              </label>
            ))}
            {locked('queue_mode') !== null && <p class="hint">{t('common.locked', { env: locked('queue_mode') ?? '' })}</p>}
          </fieldset>
          {form.queue_mode === 'hours' && (
            <Field label={t('set.hours')} locked={locked('queue_hours')} render={(id, hint) => (
              <input id={id} inputMode="numeric" class="port" aria-describedby={hint}
                disabled={locked('queue_hours') !== null} value={form.queue_hours}
                onInput={(e) => set({ queue_hours: e.currentTarget.value })} />
            )} />
          )}
        </Card>

        <div class="savebar">
          <ErrorBox text={error} />
          <OkBox text={ok} />
          <button type="submit" class="btn btn-primary" disabled={busy}>
            {busy ? t('common.saving') : t('common.save')}
          </button>
        </div>
      </form>

      <div class="grid">
        <Password locked={!!s.auth?.password_locked} />
        <Card title={t('set.about')}>
          <dl class="facts">
            <dt>{t('set.version')}</dt>
            <dd class="mono">{s.status?.version ?? s.auth?.version ?? '–'}</dd>
          </dl>
          {docsURL(config.cloud_url) && (
            <p>
              <a href={docsURL(config.cloud_url)} target="_blank" rel="noopener noreferrer">{t('set.docs')}</a>
            </p>
          )}
          <button type="button" class="btn" onClick={() => app.setWizard(true)}>{t('set.rerun')}</button>
        </Card>
      </div>
    </div>
  );
}
