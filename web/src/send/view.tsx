import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError } from '../api';
import * as app from '../app/model';
import { errorText } from '../errors';
import { money, t } from '../i18n/i18n';
import { statusLabel } from '../lib/status';
import { ErrorBox, Field, useSaid } from '../ui/components';
import { countSms } from './counter';
import { isAmbiguous, keepDraft, shownPrice, takeDraft, type Draft } from './model';

// The gateway refuses longer texts; say so while typing, not only after Send.
const maxParts = 10;

export function Send({ s }: { s: app.AppState }) {
  const [draft] = useState(takeDraft);
  const [to, setTo] = useState(draft?.to ?? s.number);
  const [text, setText] = useState(draft?.text ?? '');
  const [price, setPrice] = useState('');
  const [busy, setBusy] = useState(false);
  // The last send's failure and result; both go once the receiver or the text changes.
  const [failure, setFailure] = useState<unknown>(null);
  const [done, setDone] = useSaid();
  const seq = useRef(0);
  const configured = !!s.status?.configured;
  const c = countSms(text);

  // A session that ends under the open screen brings the login form in its place; what was
  // typed is kept for the screen that comes back after the login.
  const typed = useRef<Draft>({ to, text });
  typed.current = { to, text };
  useEffect(() => () => {
    if (!app.store.get().auth?.logged_in && typed.current.text) keepDraft(typed.current);
  }, []);

  // Ask for a price half a second after the last change; answers to older texts are dropped.
  useEffect(() => {
    const mine = ++seq.current;
    setPrice('');
    if (!text.trim() || !configured) return;
    const id = setTimeout(async () => {
      try {
        const e = await api.estimate(text);
        if (seq.current === mine) setPrice(shownPrice(e));
      } catch {
        // A failed estimate shows nothing.
      }
    }, 500);
    return () => clearTimeout(id);
  }, [text, configured]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setFailure(null);
    setDone(null);
    try {
      const m = await api.send(to.trim(), text);
      setText('');
      void app.refreshStatus();
      setDone(() => (m.status === 'queued_local' ? t('send.queued') : t('send.done', { status: statusLabel(m.status) })));
    } catch (err) {
      setFailure(err);
    } finally {
      setBusy(false);
    }
  };

  const edited = () => {
    setFailure(null);
    setDone(null);
  };
  // A send cut off by the time limit may still have been accepted: sending again blindly
  // could send it twice.
  const error = failure === null ? ''
    : failure instanceof ApiError && failure.code === 'timeout' ? t('send.timeout')
    : errorText(failure);
  // The gateway's refusal of a long text says what the live hint says; one of them is enough.
  const refusedLong = failure instanceof ApiError && failure.code === 'body_too_long';

  return (
    <div class="page">
      <h1>{t('nav.send')}</h1>
      <p class="lead">{t('send.lead')}</p>
      <form class="card" onSubmit={submit} noValidate>
        <Field
          label={t('send.to')}
          hint={isAmbiguous(to) ? <span class="warn">{t('send.ambiguous')}</span> : t('send.to_hint')}
          render={(id, hint) => (
            <input id={id} type="tel" autocomplete="tel" aria-describedby={hint} value={to}
              onInput={(e) => { setTo(e.currentTarget.value); edited(); }} />
          )}
        />
        <Field
          label={t('send.text')}
          hint={
            <span class="counter">
              <span>{t('send.count', { chars: c.units, parts: c.parts, enc: c.encoding === 'gsm7' ? 'GSM-7' : 'Unicode' })}</span>
              {price && <span>{t('send.price', { price: money(price) })}</span>}
              {c.parts > maxParts && !refusedLong && <span class="warn">{t('err.body_too_long')}</span>}
            </span>
          }
          render={(id, hint) => (
            <textarea id={id} rows={5} aria-describedby={hint} value={text}
              onInput={(e) => { setText(e.currentTarget.value); edited(); }} />
          )}
        />
        <ErrorBox text={error} />
        {done && (
          <p class="msg msg-ok" role="status">
            {done} <a href="#/history">{t('send.to_history')}</a>
          </p>
        )}
        <div class="actions">
          <button type="submit" class="btn btn-primary" disabled={busy}>
            {busy ? t('send.sending') : t('send.submit')}
          </button>
        </div>
      </form>
    </div>
  );
}
