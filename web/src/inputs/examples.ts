// Ready-to-copy examples for every input, built from the saved configuration, the chosen
// address and the administrator's own number. Each example exists twice: as shown, with
// tokens masked, and as copied, with the real tokens.
import type { ConfigView } from '../api';

export const placeholderNumber = '+49XXXXXXXXXX';

/** The own number in international form; the placeholder when it cannot be one. */
export function internationalNumber(raw: string): string {
  let n = raw.trim().replace(/[\s().\/-]/g, '');
  if (n.startsWith('00')) n = '+' + n.slice(2);
  else if (n.startsWith('0')) n = '+49' + n.slice(1);
  return /^\+\d{7,15}$/.test(n) ? n : placeholderNumber;
}

/** First and last four characters around dots; short tokens are shown whole. */
export function maskToken(token: string): string {
  if (token.length < 10) return token;
  return token.slice(0, 4) + '••••••••' + token.slice(-4);
}

/** host:port with IPv6 literals in brackets. */
export function hostPort(host: string, port: number): string {
  const h = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  return `${h}:${port}`;
}

export interface Example {
  /** Dictionary key of the example's title. */
  title: string;
  shown: string;
  copy: string;
}

export interface ExampleSet {
  rest: Example[];
  get: Example[];
  smtp: Example[];
  mqtt: Example[];
  webhook: Example[];
}

interface Parts {
  config: ConfigView;
  host: string;
  number: string;
  text: string;
}

function both(title: string, build: (mask: (s: string) => string) => string): Example {
  return { title, shown: build(maskToken), copy: build((s) => s) };
}

function mqttBroker(broker: string): { host: string; port: string } {
  const m = /^(?:[a-z]+:\/\/)?(\[[^\]]+\]|[^:/]+)(?::(\d+))?/i.exec(broker.trim());
  return { host: m?.[1] ?? 'localhost', port: m?.[2] ?? '1883' };
}

/** Single quotes for a POSIX shell. */
function sq(s: string): string {
  return `'${s.replace(/'/g, `'\\''`)}'`;
}

export function buildExamples({ config, host, number, text }: Parts): ExampleSet {
  const to = internationalNumber(number);
  const digits = '00' + to.slice(1);
  const rest = 'http://' + hostPort(host, config.rest_port);
  const token = config.local_token;
  const tokenMode = config.auth_mode === 'token';
  const json = JSON.stringify({ receiver: to, body: text });
  const bytes = new TextEncoder().encode(json).length;
  const prefix = config.mqtt.topic_prefix.replace(/^\/+|\/+$/g, '') || 'vantrel';
  const broker = mqttBroker(config.mqtt.broker);
  const dsm = config.dsm_token;
  const textQ = encodeURIComponent(text);

  const sample = {
    id: '42',
    cloud_id: null,
    receiver: to,
    status: 'queued_local',
    segments: 1,
    encoding: 'gsm7',
    price: null,
    error_code: null,
    note: null,
    source: 'rest',
    created_at: '2024-05-01T12:00:00.000Z',
    updated_at: '2024-05-01T12:00:00.000Z',
    expires_at: null,
  };

  return {
    rest: [
      both('ex.curl', (m) =>
        [
          `curl -X POST ${rest}/api/sms/send \\`,
          ...(tokenMode ? [`  -H "Authorization: Bearer ${m(token)}" \\`] : []),
          `  -H "Content-Type: application/json" \\`,
          `  -d ${sq(json)}`,
        ].join('\n'),
      ),
      both('ex.powershell', (m) =>
        [
          `Invoke-RestMethod -Method Post -Uri "${rest}/api/sms/send" \``,
          ...(tokenMode ? [`  -Headers @{ Authorization = "Bearer ${m(token)}" } \``] : []),
          `  -ContentType "application/json; charset=utf-8" \``,
          `  -Body '${json.replace(/'/g, "''")}'`,
        ].join('\n'),
      ),
      both('ex.raw', (m) =>
        [
          'POST /api/sms/send HTTP/1.1',
          `Host: ${hostPort(host, config.rest_port)}`,
          ...(tokenMode ? [`Authorization: Bearer ${m(token)}`] : []),
          'Content-Type: application/json',
          `Content-Length: ${bytes}`,
          '',
          json,
        ].join('\n'),
      ),
      both('ex.response', () => 'HTTP/1.1 202 Accepted\nContent-Type: application/json; charset=utf-8\n\n' + JSON.stringify(sample, null, 2)),
    ],
    get: [
      both('ex.link', (m) =>
        `${rest}/send?${tokenMode ? `token=${m(token)}&` : ''}to=${to}&text=${textQ}`,
      ),
    ],
    smtp: [
      both('ex.smtp_server', () => hostPort(host, config.smtp_port)),
      both('ex.smtp_address', () => `${digits}@${host.includes(':') ? `[IPv6:${host.replace(/^\[|\]$/g, '')}]` : host}`),
    ],
    mqtt: [
      both('ex.mqtt_send', () => `${prefix}/send`),
      both('ex.mqtt_cmd', () =>
        `mosquitto_pub -h ${broker.host} -p ${broker.port}${config.mqtt.user ? ` -u ${sq(config.mqtt.user)} -P '…'` : ''} -q 1 \\\n  -t ${sq(prefix + '/send')} -m ${sq(json)}`,
      ),
      both('ex.mqtt_send_num', () => `${prefix}/send/${digits}`),
      both('ex.mqtt_status', () => `${prefix}/status/+`),
    ],
    webhook: [
      both('ex.webhook_url', (m) => `${rest}/webhook?key=${m(dsm)}`),
      both('ex.webhook_get', (m) => `${rest}/webhook?key=${m(dsm)}&text=${textQ}`),
      both('ex.webhook_post', (m) =>
        [
          `curl -X POST ${rest}/webhook \\`,
          `  -H "Authorization: Bearer ${m(dsm)}" \\`,
          `  -H "Content-Type: application/json" \\`,
          `  -d ${sq(JSON.stringify({ title: 'NAS', message: text }))}`,
        ].join('\n'),
      ),
    ],
  };
}
