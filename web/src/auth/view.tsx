import { useState } from 'preact/hooks';
import type { AuthState } from '../api';
import { ApiError } from '../api';
import { errorText } from '../errors';
import { t } from '../i18n/i18n';
import { ErrorBox, Field, useSaid } from '../ui/components';
import { login, minPassword, setup } from './model';

// The command stays in one piece, in code type, where the text says {cmd}.
function withCommand(text: string, cmd: string) {
  const [before, after = ''] = text.split('{cmd}');
  return <>{before}<code class="nowrap">{cmd}</code>{after}</>;
}

function message(e: unknown): string {
  return e instanceof ApiError && e.code === 'mismatch' ? t('setup.mismatch') : errorText(e);
}

/** `ended`: the session ended under an open page, which the login form says. */
export function Auth({ auth, ended = false }: { auth: AuthState; ended?: boolean }) {
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [code, setCode] = useState('');
  const [error, setError] = useSaid();
  const [busy, setBusy] = useState(false);
  const isSetup = auth.setup_required;

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      if (isSetup) await setup(password, repeat, code);
      else await login(password);
    } catch (err) {
      setError(() => message(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card narrow auth">
      <h1>{isSetup ? t('setup.title') : t('login.title')}</h1>
      <p class="lead">{isSetup ? t('setup.lead') : t('login.lead')}</p>
      {ended && !isSetup && <p class="msg msg-warn" role="status">{t('login.ended')}</p>}
      <form onSubmit={submit} noValidate>
        <Field
          label={isSetup ? t('setup.password') : t('login.password')}
          hint={isSetup ? t('setup.min') : undefined}
          render={(id, hint) => (
            <input
              id={id}
              type="password"
              autocomplete={isSetup ? 'new-password' : 'current-password'}
              minLength={isSetup ? minPassword : undefined}
              required
              aria-describedby={hint}
              value={password}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
          )}
        />
        {isSetup && (
          <Field
            label={t('setup.repeat')}
            render={(id) => (
              <input
                id={id}
                type="password"
                autocomplete="new-password"
                required
                value={repeat}
                onInput={(e) => setRepeat(e.currentTarget.value)}
              />
            )}
          />
        )}
        {isSetup && auth.setup_code_required && (
          <Field
            label={t('setup.code')}
            hint={withCommand(t('setup.code_hint'), 'vantrel-bridge setup-code')}
            render={(id, hint) => (
              <input
                id={id}
                autocomplete="one-time-code"
                spellcheck={false}
                class="mono"
                placeholder="XXXX-XXXX-XXXX"
                aria-describedby={hint}
                value={code}
                onInput={(e) => setCode(e.currentTarget.value)}
              />
            )}
          />
        )}
        <ErrorBox text={error} />
        <button type="submit" class="btn btn-primary" disabled={busy}>
          {isSetup ? t('setup.submit') : t('login.submit')}
        </button>
      </form>
    </section>
  );
}
