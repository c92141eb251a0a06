import { describe, expect, it } from 'vitest';
import type { ConfigView } from '../api';
import { buildExamples, hostPort, internationalNumber, maskToken, placeholderNumber } from './examples';
import { brokerLock, checkInputs, chooseHost, formFromConfig, hostChoices, inputChanges, mqttBrokerLeavesPass, mqttPassDropped } from './model';

const token = 'nas_abcdefghijklmnopqrstuvwxyz012345';
const dsm = 'dsm_0123456789abcdefghijklmnopqrstuv';

function config(patch: Partial<ConfigView> = {}): ConfigView {
  return {
    cloud_url: 'https://api.vantrel.example', api_key_set: true, api_key_hint: 'abcd', auth_mode: 'token',
    local_token: token, allow_cidrs: null, allow_hosts: null, queue_mode: 'hours', queue_hours: 24,
    rest_port: 3456, rest_enabled: true, get_enabled: true, smtp_port: 2525, smtp_enabled: false,
    smtp_allow_from: null, smtp_body_mode: 'both',
    mqtt: { enabled: false, broker: 'tcp://192.168.1.5:1884', user: '', pass_set: false, topic_prefix: 'home/sms/' },
    dsm_enabled: false, dsm_receiver: '', dsm_token: dsm, ...patch,
  };
}

describe('internationalNumber', () => {
  it.each([
    ['0171 234 56-78', '+491712345678'],
    ['0049 (171) 2345678', '+491712345678'],
    ['+43 660 1234567', '+436601234567'],
    ['0171/2345678', '+491712345678'],
    ['1712345678', placeholderNumber],
    ['+49 12', placeholderNumber],
    ['', placeholderNumber],
    ['+4917123456789012', placeholderNumber],
  ])('%s → %s', (raw, want) => expect(internationalNumber(raw)).toBe(want));
});

describe('maskToken and hostPort', () => {
  it('masks all but the first and last four characters', () => {
    expect(maskToken(token)).toBe('nas_••••••••2345');
    expect(maskToken('short')).toBe('short');
  });
  it('brackets IPv6 literals', () => {
    expect(hostPort('fd00::20', 3456)).toBe('[fd00::20]:3456');
    expect(hostPort('nas', 3456)).toBe('nas:3456');
  });
});

describe('buildExamples', () => {
  const ex = buildExamples({ config: config(), host: '192.168.1.20', number: '0171 2345678', text: 'Hi there' });

  it('shows the masked token and copies the real one', () => {
    const curl = ex.rest[0]!;
    expect(curl.shown).toContain('Bearer nas_••••••••2345');
    expect(curl.shown).not.toContain(token);
    expect(curl.copy).toContain(`Bearer ${token}`);
    expect(curl.copy).toContain('http://192.168.1.20:3456/api/sms/send');
    expect(curl.copy).toContain(`'{"receiver":"+491712345678","body":"Hi there"}'`);
    for (const e of Object.values(ex).flat()) expect(e.shown).not.toContain(token);
  });

  it('gives the raw request its byte length', () => {
    const raw = ex.rest[2]!.copy;
    const body = raw.split('\n\n')[1]!;
    expect(raw).toContain(`Content-Length: ${new TextEncoder().encode(body).length}`);
    expect(raw).toContain('Host: 192.168.1.20:3456');
  });

  it('builds the GET link, the mail address, MQTT topics and the webhook', () => {
    expect(ex.get[0]!.copy).toBe(`http://192.168.1.20:3456/send?token=${token}&to=+491712345678&text=Hi%20there`);
    expect(ex.smtp.map((e) => e.copy)).toEqual(['192.168.1.20:2525', '00491712345678@192.168.1.20']);
    expect(ex.mqtt[0]!.copy).toBe('home/sms/send');
    expect(ex.mqtt[1]!.copy).toContain('-h 192.168.1.5 -p 1884');
    expect(ex.mqtt[2]!.copy).toBe('home/sms/send/00491712345678');
    expect(ex.mqtt[3]!.copy).toBe('home/sms/status/+');
    expect(ex.webhook[1]!.copy).toBe(`http://192.168.1.20:3456/webhook?key=${dsm}&text=Hi%20there`);
    expect(ex.webhook[2]!.copy).toContain(`Authorization: Bearer ${dsm}`);
    expect(ex.webhook[2]!.copy).toContain('"title":"NAS","message":"Hi there"');
  });

  it('leaves the token out in the address modes', () => {
    const open = buildExamples({ config: config({ auth_mode: 'lan_open' }), host: 'nas', number: '', text: 'x' });
    expect(open.rest.map((e) => e.copy).join('\n')).not.toContain('Bearer');
    expect(open.get[0]!.copy).toBe(`http://nas:3456/send?to=${placeholderNumber}&text=x`);
  });
});

describe('inputs form', () => {
  it('checks ports, brokers and recipients before anything is sent', () => {
    const f = formFromConfig(config());
    expect(checkInputs(f)).toBeNull();
    expect(checkInputs({ ...f, rest_port: '80' })).toBe('invalid_port');
    expect(checkInputs({ ...f, smtp_port: '2525.5' })).toBe('invalid_port');
    expect(checkInputs({ ...f, smtp_port: '65536' })).toBe('invalid_port');
    expect(checkInputs({ ...f, rest_port: '2525' })).toBe('ports_equal');
    expect(checkInputs({ ...f, mqtt_enabled: true, mqtt_broker: ' ' })).toBe('mqtt_need_broker');
    expect(checkInputs({ ...f, dsm_enabled: true })).toBe('receiver_missing');
  });

  it('sends only what changed, MQTT as one object and the password only when typed', () => {
    const c = config();
    const f = formFromConfig(c);
    expect(inputChanges(c, f)).toEqual({});
    expect(inputChanges(c, { ...f, rest_port: '3457', smtp_allow_from: 'a@b.lan\n@nas.local' })).toEqual({
      rest_port: 3457,
      smtp_allow_from: ['a@b.lan', '@nas.local'],
    });
    expect(inputChanges(c, { ...f, mqtt_prefix: '' })).toEqual({
      mqtt: { enabled: false, broker: 'tcp://192.168.1.5:1884', user: '', topic_prefix: 'vantrel' },
    });
    expect(inputChanges(c, { ...f, mqtt_pass: 's3cret' }).mqtt).toMatchObject({ pass: 's3cret' });
  });

  it('warns that a new broker does not get the stored password', () => {
    const c = config();
    c.mqtt.pass_set = true;
    const f = formFromConfig(c);
    expect(mqttPassDropped(c, f)).toBe(false);
    expect(mqttPassDropped(c, { ...f, mqtt_broker: ` ${c.mqtt.broker} ` })).toBe(false);
    expect(mqttPassDropped(c, { ...f, mqtt_broker: 'tcp://other:1883' })).toBe(true);
    expect(mqttPassDropped(c, { ...f, mqtt_broker: 'tcp://other:1883', mqtt_pass: 'pw' })).toBe(false);
    const none = { ...c, mqtt: { ...c.mqtt, broker: '' } };  // the first broker keeps it
    expect(mqttPassDropped(none, { ...formFromConfig(none), mqtt_broker: 'tcp://first:1883' })).toBe(false);
    // Typed again, the password is kept: the field for it stays while the broker differs.
    expect(mqttBrokerLeavesPass(c, { ...f, mqtt_broker: 'tcp://other:1883', mqtt_pass: 'pw' })).toBe(true);
    expect(mqttBrokerLeavesPass(c, f)).toBe(false);
  });

  it('locks the broker by its own variable or by the one that sets its password', () => {
    const c = config();
    const by = (locks: Record<string, string>) => (k: string) => locks[k] ?? null;
    expect(brokerLock(c, by({}))).toBe(null);
    expect(brokerLock(c, by({ 'mqtt.broker': 'VANTREL_MQTT_BROKER' }))).toBe('VANTREL_MQTT_BROKER');
    expect(brokerLock(c, by({ 'mqtt.pass': 'VANTREL_MQTT_PASS' }))).toBe('VANTREL_MQTT_PASS');
    const none = { ...c, mqtt: { ...c.mqtt, broker: '' } };  // no broker yet: a first one may be set
    expect(brokerLock(none, by({ 'mqtt.pass': 'VANTREL_MQTT_PASS' }))).toBe(null);
  });

  it('offers the browser address, IPv4 addresses and the host name, without duplicates', () => {
    const env = {
      hostname: 'nas',
      preferred: '192.168.1.20',
      addresses: [
        { ip: '192.168.1.20', prefix: '192.168.1.0/24', iface: 'eth0', v6: false, lan: true },
        { ip: 'fd00::20', prefix: 'fd00::/64', iface: 'eth0', v6: true, lan: true },
      ],
    };
    expect(hostChoices('192.168.1.20', env).map((c) => c.value)).toEqual(['192.168.1.20', 'nas']);
    expect(hostChoices('localhost', env).map((c) => c.value)).toEqual(['192.168.1.20', 'nas', 'localhost']);
    expect(hostChoices('[::1]', null).map((c) => c.value)).toEqual(['::1']);
    const choices = hostChoices('nas.local', env);
    expect(chooseHost('10.0.0.9', choices)).toBe('nas.local');
    expect(chooseHost('nas', choices)).toBe('nas');
  });
});
