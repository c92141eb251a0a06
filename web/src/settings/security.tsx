// The access mode of the inputs with its address list; shared by the wizard and settings.
import { useId } from 'preact/hooks';
import type { Environment } from '../api';
import { lockedBy } from '../app/model';
import { t } from '../i18n/i18n';
import { Field } from '../ui/components';
import type { SecurityForm } from './model';

const modes = ['token', 'lan_open', 'ip_allowlist'] as const;

export function SecurityFields(props: {
  form: SecurityForm;
  env: Environment | null;
  withHosts: boolean;
  onChange: (f: SecurityForm) => void;
}) {
  const { form, onChange } = props;
  const name = useId();
  const modeLock = lockedBy('auth_mode');
  const lan = props.env?.addresses.find((a) => !a.v6 && a.lan);
  const addLan = () => {
    if (!lan) return;
    const sep = form.cidrs.trim() === '' ? '' : '\n';
    onChange({ ...form, cidrs: form.cidrs.replace(/\s+$/, '') + sep + lan.prefix });
  };
  return (
    <div class="security">
      <fieldset class="choices" disabled={modeLock !== null}>
        <legend class="sr-only">{t('set.security')}</legend>
        {modes.map((m) => (
          <label class={form.auth_mode === m ? 'choice selected' : 'choice'}>
            <input
              type="radio"
              name={name}
              value={m}
              checked={form.auth_mode === m}
              onChange={() => onChange({ ...form, auth_mode: m })}
            />
            <span>
              <strong>{t(`sec.${m}`)}</strong>
              <small>{t(`sec.${m}_hint`)}</small>
            </span>
          </label>
        ))}
        {modeLock !== null && <p class="hint">{t('common.locked', { env: modeLock })}</p>}
      </fieldset>
      {form.auth_mode === 'ip_allowlist' && (
        <Field
          label={t('sec.cidrs')}
          hint={t('sec.cidrs_hint')}
          locked={lockedBy('allow_cidrs')}
          render={(id, hint) => (
            <div>
              <textarea
                id={id}
                rows={3}
                class="mono"
                spellcheck={false}
                aria-describedby={hint}
                disabled={lockedBy('allow_cidrs') !== null}
                value={form.cidrs}
                onInput={(e) => onChange({ ...form, cidrs: e.currentTarget.value })}
              />
              {lan && lockedBy('allow_cidrs') === null && (
                <button type="button" class="btn btn-small" onClick={addLan}>
                  {t('sec.add_lan', { net: lan.prefix })}
                </button>
              )}
            </div>
          )}
        />
      )}
      {props.withHosts && (
        <Field
          label={t('sec.hosts')}
          hint={t('sec.hosts_hint')}
          locked={lockedBy('allow_hosts')}
          render={(id, hint) => (
            <textarea
              id={id}
              rows={2}
              class="mono"
              spellcheck={false}
              aria-describedby={hint}
              disabled={lockedBy('allow_hosts') !== null}
              value={form.hosts}
              onInput={(e) => onChange({ ...form, hosts: e.currentTarget.value })}
            />
          )}
        />
      )}
    </div>
  );
}
