// The five-step setup wizard: key, security, inputs, test, done.
import { useEffect, useState } from 'preact/hooks';
import { api, type ConfigView } from '../api';
import * as app from '../app/model';
import { errorText } from '../errors';
import { money, t } from '../i18n/i18n';
import {
  brokerLock, checkInputs, formFromConfig, inputChanges, mqttBrokerLeavesPass, mqttPassDropped, type InputsForm,
} from '../inputs/model';
import { statusLabel } from '../lib/status';
import { securityChanges, securityFromConfig } from '../settings/model';
import { SecurityFields } from '../settings/security';
import { Check, ErrorBox, Field, OkBox, useSaid } from '../ui/components';
import { connectKey, formCheck } from './model';

const total = 5;

function Nav(props: {
  step: number;
  busy?: boolean;
  onBack?: () => void;
  onSkip?: () => void;
  onNext?: () => void;
  nextLabel?: string;
}) {
  return (
    <div class="actions">
      {props.step > 0 && props.onBack && (
        <button type="button" class="btn" onClick={props.onBack}>
          {t('common.back')}
        </button>
      )}
      <span class="grow" />
      {props.onSkip && (
        <button type="button" class="btn btn-ghost" onClick={props.onSkip}>
          {t('common.skip')}
        </button>
      )}
      {props.onNext && (
        <button type="button" class="btn btn-primary" disabled={props.busy} onClick={props.onNext}>
          {props.nextLabel ?? t('common.next')}
        </button>
      )}
    </div>
  );
}

function KeyStep({ config, next }: { config: ConfigView; next: () => void }) {
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useSaid();
  const [ok, setOk] = useSaid();
  const lock = app.lockedBy('api_key');
  useEffect(() => {
    if (!ok) return;
    const id = setTimeout(next, 700);
    return () => clearTimeout(id);
  }, [ok]);
  const onNext = async () => {
    setBusy(true);
    setError(null);
    try {
      const balance = await connectKey(lock === null ? key.trim() : '');
      setOk(() => t('wiz.key_ok', { balance: money(balance) }));
    } catch (e) {
      setError(() => errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <h2>{t('wiz.key_title')}</h2>
      <p class="lead">{t('wiz.key_lead')}</p>
      <Field
        label={t('wiz.key')}
        locked={lock}
        render={(id, hint) => (
          <input
            id={id}
            class="mono"
            autocomplete="off"
            spellcheck={false}
            disabled={lock !== null}
            aria-describedby={hint}
            placeholder={config.api_key_set ? '••••••••' + config.api_key_hint : 'xxxxxxxxxxxxxxxxxxxxxxxx'}
            value={key}
            onInput={(e) => setKey(e.currentTarget.value)}
          />
        )}
      />
      <ErrorBox text={error} />
      <OkBox text={ok} />
      <Nav step={0} busy={busy || !!ok} onSkip={next} onNext={onNext} />
    </>
  );
}

function SecurityStep({ s, config, next, back }: { s: app.AppState; config: ConfigView; next: () => void; back: () => void }) {
  const [form, setForm] = useState(securityFromConfig(config));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useSaid();
  const onNext = async () => {
    setError(null);
    const r = securityChanges(config, form, (k) => app.lockedBy(k) !== null, false);
    if (!r.ok) return setError(() => errorText(formCheck(r.code)));
    setBusy(true);
    try {
      await app.saveConfig(r.changes);
      next();
    } catch (e) {
      setError(() => errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <h2>{t('wiz.sec_title')}</h2>
      <p class="lead">{t('wiz.sec_lead')}</p>
      <SecurityFields form={form} env={s.env} withHosts={false} onChange={setForm} />
      <ErrorBox text={error} />
      <Nav step={1} busy={busy} onBack={back} onNext={onNext} />
    </>
  );
}

function InputsStep({ config, next, back }: { config: ConfigView; next: () => void; back: () => void }) {
  const [form, setForm] = useState<InputsForm>(formFromConfig(config));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useSaid();
  const set = (patch: Partial<InputsForm>) => setForm({ ...form, ...patch });
  const lock = (k: string) => app.lockedBy(k) !== null;
  const mqttBrokerLock = brokerLock(config, app.lockedBy);
  const onNext = async () => {
    setError(null);
    const code = checkInputs(form);
    if (code) return setError(() => errorText(formCheck(code)));
    setBusy(true);
    try {
      await app.saveConfig(inputChanges(config, form));
      next();
    } catch (e) {
      setError(() => errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <h2>{t('wiz.inputs_title')}</h2>
      <p class="lead">{t('wiz.inputs_lead')}</p>
      <div class="stack">
        <Check label={t('iface.rest')} checked={form.rest_enabled} disabled={lock('rest_enabled')} onChange={(v) => set({ rest_enabled: v })} />
        <Check label={t('iface.get')} checked={form.get_enabled} disabled={lock('get_enabled')} onChange={(v) => set({ get_enabled: v })} />
        <Check label={t('iface.smtp')} checked={form.smtp_enabled} disabled={lock('smtp_enabled')} onChange={(v) => set({ smtp_enabled: v })} />
        <Check label={t('iface.mqtt')} checked={form.mqtt_enabled} disabled={lock('mqtt.enabled')} onChange={(v) => set({ mqtt_enabled: v })} />
        {form.mqtt_enabled && (
          <Field
            label={t('in.mqtt_broker')}
            locked={mqttBrokerLock}
            render={(id, hint) => (
              <input id={id} class="mono" placeholder="tcp://192.168.1.10:1883" aria-describedby={hint} disabled={mqttBrokerLock !== null}
                value={form.mqtt_broker} onInput={(e) => set({ mqtt_broker: e.currentTarget.value })} />
            )}
          />
        )}
        {/* Another broker does not get the stored password: offered here as on the Inputs screen. */}
        {form.mqtt_enabled && mqttBrokerLeavesPass(config, form) && (
          <Field
            label={t('in.mqtt_pass')}
            hint={mqttPassDropped(config, form) ? t('in.mqtt_pass_new_broker') : undefined}
            render={(id, hint) => (
              <input id={id} type="password" autocomplete="new-password" aria-describedby={hint}
                value={form.mqtt_pass} onInput={(e) => set({ mqtt_pass: e.currentTarget.value })} />
            )}
          />
        )}
        <Check label={t('iface.webhook')} checked={form.dsm_enabled} disabled={lock('dsm_enabled')} onChange={(v) => set({ dsm_enabled: v })} />
        {form.dsm_enabled && (
          <Field
            label={t('in.webhook_to')}
            locked={app.lockedBy('dsm_receiver')}
            render={(id, hint) => (
              <input id={id} type="tel" autocomplete="tel" placeholder="+49 171 2345678" aria-describedby={hint} disabled={lock('dsm_receiver')}
                value={form.dsm_receiver} onInput={(e) => set({ dsm_receiver: e.currentTarget.value })} />
            )}
          />
        )}
      </div>
      <ErrorBox text={error} />
      <Nav step={2} busy={busy} onBack={back} onNext={onNext} />
    </>
  );
}

function TestStep({ s, next, back }: { s: app.AppState; next: () => void; back: () => void }) {
  const [to, setTo] = useState(s.number);
  const [text, setText] = useState(t('wiz.test_text'));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useSaid();
  const [ok, setOk] = useSaid();
  const onSend = async () => {
    setBusy(true);
    setError(null);
    setOk(null);
    app.setNumber(to);
    try {
      const m = await api.send(to.trim(), text);
      setOk(() => t('wiz.test_sent', { status: statusLabel(m.status) }));
      void app.refreshStatus();
    } catch (e) {
      setError(() => errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <h2>{t('wiz.test_title')}</h2>
      <p class="lead">{t('wiz.test_lead')}</p>
      <Field label={t('send.to')} hint={t('send.to_hint')} render={(id, hint) => (
        <input id={id} type="tel" autocomplete="tel" aria-describedby={hint} value={to} onInput={(e) => setTo(e.currentTarget.value)} />
      )} />
      <Field label={t('send.text')} render={(id) => (
        <textarea id={id} rows={2} value={text} onInput={(e) => setText(e.currentTarget.value)} />
      )} />
      <button type="button" class="btn" disabled={busy} onClick={onSend}>
        {t('wiz.test_title')}
      </button>
      <ErrorBox text={error} />
      <OkBox text={ok} />
      <Nav step={3} onBack={back} onSkip={ok ? undefined : next} onNext={ok ? next : undefined} />
    </>
  );
}

function DoneStep() {
  return (
    <>
      <h2>{t('wiz.done_title')}</h2>
      <p class="lead">{t('wiz.done_lead')}</p>
      <div class="actions">
        <button type="button" class="btn" onClick={() => { app.setWizard(false); app.go('inputs'); }}>
          {t('wiz.to_inputs')}
        </button>
        <button type="button" class="btn btn-primary" onClick={() => { app.setWizard(false); app.go('overview'); }}>
          {t('wiz.to_overview')}
        </button>
      </div>
    </>
  );
}

export function Wizard({ s, config }: { s: app.AppState; config: ConfigView }) {
  // The step outlives a reload, so a finished step need not be skipped again.
  const [step, setStep] = useState(() => app.wizardStep(total - 1));
  useEffect(() => app.keepWizardStep(step), [step]);
  const next = () => setStep((n) => Math.min(n + 1, total - 1));
  const back = () => setStep((n) => Math.max(n - 1, 0));
  return (
    <section class="card wizard">
      <p class="eyebrow">
        {t('wiz.title')} · {t('wiz.step', { n: step + 1, total })}
      </p>
      <ol class="steps" aria-hidden="true">
        {Array.from({ length: total }, (_, i) => (
          <li class={i < step ? 'done' : i === step ? 'now' : ''} />
        ))}
      </ol>
      {step === 0 && <KeyStep config={config} next={next} />}
      {step === 1 && <SecurityStep s={s} config={config} next={next} back={back} />}
      {step === 2 && <InputsStep config={config} next={next} back={back} />}
      {step === 3 && <TestStep s={s} next={next} back={back} />}
      {step === 4 && <DoneStep />}
    </section>
  );
}
