import { useState } from 'preact/hooks';
import { api, type SelfTest as Result } from '../api';
import { errorText } from '../errors';
import { t } from '../i18n/i18n';
import { Pill } from '../ui/components';
import { resultText, resultTone, rows } from './model';

// The failure is kept as it came and worded when shown, in the language of the moment.
type Entry = { busy: boolean; result?: Result; failed?: { error: unknown } };

export function SelfTest() {
  const [state, setState] = useState<Record<string, Entry>>({});
  const [all, setAll] = useState(false);

  const run = async (input: string) => {
    setState((s) => ({ ...s, [input]: { busy: true } }));
    let entry: Entry;
    try {
      entry = { busy: false, result: await api.selftest(input) };
    } catch (e) {
      entry = { busy: false, failed: { error: e } };
    }
    setState((s) => ({ ...s, [input]: entry }));
  };

  const runAll = async () => {
    setAll(true);
    for (const r of rows) await run(r.input);
    setAll(false);
  };

  return (
    <div class="page">
      <h1>{t('nav.selftest')}</h1>
      <p class="lead">{t('test.lead')}</p>
      <div class="actions">
        <button type="button" class="btn btn-primary" disabled={all} onClick={runAll}>{t('test.run_all')}</button>
      </div>
      <ul class="tests">
        {rows.map((r) => {
          const e = state[r.input];
          const res = e?.result;
          return (
            <li class="card test-row">
              <div class="test-head">
                <h2>{t(r.label)}</h2>
                {res && <Pill tone={resultTone(res)}>{resultText(res)}</Pill>}
                {e?.failed && <Pill tone="error">{errorText(e.failed.error)}</Pill>}
                <span class="grow" />
                <button type="button" class="btn btn-small" disabled={e?.busy || all} onClick={() => void run(r.input)}
                  aria-label={`${t('test.run')}: ${t(r.label)}`}>
                  {e?.busy ? t('common.loading') : t('test.run')}
                </button>
              </div>
              {res?.request && (
                <div class="code">
                  <div class="code-head"><span>{t('test.request')}</span></div>
                  <pre tabIndex={0}>{res.request}</pre>
                </div>
              )}
              {(res?.response || res?.http_status) && (
                <div class="code">
                  <div class="code-head"><span>{t('test.response')}</span></div>
                  <pre tabIndex={0}>{(res.http_status ? `HTTP ${res.http_status}\n` : '') + (res.response ?? '')}</pre>
                </div>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
