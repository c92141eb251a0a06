import type { ComponentChildren } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { api, type ConfigView } from '../api';
import * as app from '../app/model';
import { errorText, formError } from '../errors';
import { t } from '../i18n/i18n';
import { load, save } from '../lib/storage';
import { inputPill, type InputName } from '../overview/model';
import { Check, CodeBlock, CopyButton, ErrorBox, Field, OkBox, Pill, useSaid } from '../ui/components';
import { buildExamples, maskToken, type Example } from './examples';
import { brokerLock, checkInputs, chooseHost, formFromConfig, hostChoices, inputChanges, mqttPassDropped, type InputsForm } from './model';

function Examples({ list }: { list: Example[] }) {
  return (
    <details class="examples">
      <summary>{t('in.examples')}</summary>
      {list.map((e) => <CodeBlock title={t(e.title)} shown={e.shown} copy={e.copy} />)}
    </details>
  );
}

function InputCard(props: {
  name: InputName;
  s: app.AppState;
  config: ConfigView;
  desc: string;
  children: ComponentChildren;
}) {
  const p = props.s.status ? inputPill(props.name, props.config, props.s.status) : null;
  return (
    <section class="card input-card" aria-labelledby={`in-${props.name}`}>
      <div class="card-head">
        <h2 id={`in-${props.name}`}>{t(`iface.${props.name}`)}</h2>
        {p && <Pill tone={p.tone} title={p.cause || undefined}>{t(p.label)}</Pill>}
      </div>
      <p class="muted">{props.desc}</p>
      {p?.detail && <p class="msg msg-error">{p.detail}</p>}
      {props.children}
    </section>
  );
}

function TokenBox({ config }: { config: ConfigView }) {
  const [error, setError] = useSaid();
  const lock = app.lockedBy('local_token');
  const rotate = async () => {
    if (!confirm(t('in.rotate_confirm'))) return;
    setError(null);
    try {
      const r = await api.rotateToken();
      app.setConfig({ ...config, local_token: r.local_token });
    } catch (e) {
      setError(() => errorText(e));
    }
  };
  return (
    <div class="field">
      <span class="label">{t('in.token')}</span>
      <div class="token-row">
        <code class="token">{maskToken(config.local_token)}</code>
        <CopyButton text={config.local_token} label={t('in.token')} />
        <button type="button" class="btn btn-small" disabled={lock !== null} onClick={rotate}>
          {t('in.rotate')}
        </button>
      </div>
      <p class="hint">{lock !== null ? t('common.locked', { env: lock }) : t('in.token_hint')}</p>
      <ErrorBox text={error} />
    </div>
  );
}

export function Inputs({ s, config }: { s: app.AppState; config: ConfigView }) {
  const [form, setForm] = useState<InputsForm>(() => formFromConfig(config));
  const [number, setNumber] = useState(s.number);
  const [stored, setStored] = useState(() => load('vt-host'));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useSaid();
  const [ok, setOk] = useSaid();
  const [dsmError, setDsmError] = useSaid();

  const choices = useMemo(() => hostChoices(location.hostname, s.env), [s.env]);
  const host = chooseHost(stored, choices);
  const examples = buildExamples({ config, host, number, text: t('ex.text') });
  const changes = inputChanges(config, form);
  const dirty = Object.keys(changes).length > 0;
  const set = (patch: Partial<InputsForm>) => {
    setForm({ ...form, ...patch });
    setOk(null);
  };
  const locked = (k: string) => app.lockedBy(k);
  // A password set by the environment also fixes the broker it was set for.
  const mqttBrokerLock = brokerLock(config, locked);

  const saveAll = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setOk(null);
    const code = checkInputs(form);
    if (code) return setError(() => errorText(formError(code)));
    setBusy(true);
    try {
      const c = await app.saveConfig(changes);
      setForm(formFromConfig(c));
      setOk(() => t('common.saved'));
    } catch (err) {
      setError(() => errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const rotateDSM = async () => {
    if (!confirm(t('in.webhook_rotate_confirm'))) return;
    setDsmError(null);
    try {
      const r = await api.rotateDSM();
      app.setConfig({ ...config, dsm_token: r.dsm_token });
    } catch (e) {
      setDsmError(() => errorText(e));
    }
  };

  const portField = (key: 'rest_port' | 'smtp_port') => (
    <Field label={t('in.port')} locked={locked(key)} render={(id, hint) => (
      <input id={id} inputMode="numeric" class="port" aria-describedby={hint} disabled={locked(key) !== null}
        value={form[key]} onInput={(e) => set({ [key]: e.currentTarget.value })} />
    )} />
  );
  const enable = (key: keyof InputsForm, path: string) => (
    <div class="field">
      <Check label={t('in.enable')} checked={form[key] as boolean} disabled={locked(path) !== null}
        onChange={(v) => set({ [key]: v })} />
      {locked(path) !== null && <p class="hint">{t('common.locked', { env: locked(path) ?? '' })}</p>}
    </div>
  );

  return (
    <div class="page">
      <h1>{t('nav.inputs')}</h1>
      <p class="lead">{t('in.lead')}</p>
      <section class="card">
        <div class="row">
          <Field label={t('in.host')} hint={t('in.host_hint')} render={(id, hint) => (
            <select id={id} aria-describedby={hint} value={host}
              onChange={(e) => { save('vt-host', e.currentTarget.value); setStored(e.currentTarget.value); }}>
              {choices.map((c) => <option value={c.value}>{c.label}</option>)}
            </select>
          )} />
          <Field label={t('in.number')} hint={t('in.number_hint')} render={(id, hint) => (
            <input id={id} type="tel" autocomplete="tel" aria-describedby={hint} value={number}
              onInput={(e) => setNumber(e.currentTarget.value)}
              onChange={(e) => app.setNumber(e.currentTarget.value)} />
          )} />
        </div>
        <TokenBox config={config} />
      </section>

      <form onSubmit={saveAll} class="inputs-form" noValidate>
        <div class="grid">
          <InputCard name="rest" s={s} config={config} desc={t('in.rest_desc')}>
            {enable('rest_enabled', 'rest_enabled')}
            {portField('rest_port')}
            <Examples list={examples.rest} />
          </InputCard>

          <InputCard name="get" s={s} config={config} desc={t('in.get_desc')}>
            {enable('get_enabled', 'get_enabled')}
            <p class="hint">{t('in.get_port', { port: form.rest_port })}</p>
            <Examples list={examples.get} />
          </InputCard>

          <InputCard name="smtp" s={s} config={config} desc={t('in.smtp_desc')}>
            {enable('smtp_enabled', 'smtp_enabled')}
            {portField('smtp_port')}
            <Field label={t('in.smtp_body')} locked={locked('smtp_body_mode')} render={(id, hint) => (
              <select id={id} aria-describedby={hint} disabled={locked('smtp_body_mode') !== null} value={form.smtp_body_mode}
                onChange={(e) => set({ smtp_body_mode: e.currentTarget.value })}>
                <option value="subject">{t('in.smtp_body_subject')}</option>
                <option value="body">{t('in.smtp_body_body')}</option>
                <option value="both">{t('in.smtp_body_both')}</option>
              </select>
            )} />
            <Field label={t('in.smtp_from')} hint={t('in.smtp_from_hint')} locked={locked('smtp_allow_from')} render={(id, hint) => (
              <textarea id={id} rows={2} class="mono" spellcheck={false} aria-describedby={hint}
                disabled={locked('smtp_allow_from') !== null} value={form.smtp_allow_from}
                onInput={(e) => set({ smtp_allow_from: e.currentTarget.value })} />
            )} />
            <Examples list={examples.smtp} />
            <p class="hint">{t('ex.smtp_notes')}</p>
          </InputCard>

          <InputCard name="mqtt" s={s} config={config} desc={t('in.mqtt_desc')}>
            {enable('mqtt_enabled', 'mqtt.enabled')}
            <Field label={t('in.mqtt_broker')} locked={mqttBrokerLock} render={(id, hint) => (
              <input id={id} class="mono" placeholder="tcp://192.168.1.10:1883" spellcheck={false} aria-describedby={hint}
                disabled={mqttBrokerLock !== null} value={form.mqtt_broker}
                onInput={(e) => set({ mqtt_broker: e.currentTarget.value })} />
            )} />
            <Field label={t('in.mqtt_prefix')} locked={locked('mqtt.topic_prefix')} render={(id, hint) => (
              <input id={id} class="mono" placeholder="vantrel" spellcheck={false} aria-describedby={hint}
                disabled={locked('mqtt.topic_prefix') !== null} value={form.mqtt_prefix}
                onInput={(e) => set({ mqtt_prefix: e.currentTarget.value })} />
            )} />
            <div class="row">
              <Field label={t('in.mqtt_user')} locked={locked('mqtt.user')} render={(id, hint) => (
                <input id={id} autocomplete="off" aria-describedby={hint} disabled={locked('mqtt.user') !== null}
                  value={form.mqtt_user} onInput={(e) => set({ mqtt_user: e.currentTarget.value })} />
              )} />
              <Field label={t('in.mqtt_pass')} locked={locked('mqtt.pass')}
                hint={locked('mqtt.pass') === null && mqttPassDropped(config, form) ? t('in.mqtt_pass_new_broker')
                  : config.mqtt.pass_set ? t('in.mqtt_pass_set') : undefined}
                render={(id, hint) => (
                  <input id={id} type="password" autocomplete="new-password" aria-describedby={hint}
                    placeholder={config.mqtt.pass_set ? '••••••••' : ''} disabled={locked('mqtt.pass') !== null}
                    value={form.mqtt_pass} onInput={(e) => set({ mqtt_pass: e.currentTarget.value })} />
                )} />
            </div>
            <Examples list={examples.mqtt} />
          </InputCard>

          <InputCard name="webhook" s={s} config={config} desc={t('in.webhook_desc')}>
            {enable('dsm_enabled', 'dsm_enabled')}
            <Field label={t('in.webhook_to')} locked={locked('dsm_receiver')} render={(id, hint) => (
              <input id={id} type="tel" placeholder="+49 171 2345678" aria-describedby={hint}
                disabled={locked('dsm_receiver') !== null} value={form.dsm_receiver}
                onInput={(e) => set({ dsm_receiver: e.currentTarget.value })} />
            )} />
            <div class="token-row">
              <code class="token">{maskToken(config.dsm_token)}</code>
              <CopyButton text={config.dsm_token} label={t('in.webhook_key')} />
              <button type="button" class="btn btn-small" onClick={rotateDSM}>{t('in.webhook_rotate')}</button>
            </div>
            <ErrorBox text={dsmError} />
            <Examples list={examples.webhook} />
            <p class="hint">{t('ex.webhook_url_hint')}</p>
          </InputCard>
        </div>

        <div class="savebar">
          {dirty && <p class="hint">{t('in.need_save')}</p>}
          <ErrorBox text={error} />
          <OkBox text={ok} />
          <button type="submit" class="btn btn-primary" disabled={busy}>
            {busy ? t('common.saving') : t('common.save')}
          </button>
        </div>
      </form>
    </div>
  );
}
