import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type Message, type MessagePage } from '../api';
import { errorText } from '../errors';
import { money, t, when } from '../i18n/i18n';
import { sourceLabel, statusView } from '../lib/status';
import { ErrorBox, Field, Pill, useSaid } from '../ui/components';
import { filters, pageCount } from './model';

function Details({ m, onClose }: { m: Message; onClose: () => void }) {
  const st = statusView(m.status, m.error_code);
  const row = (label: string, value: string | null, mono = false) => (
    <>
      <dt>{label}</dt>
      <dd class={mono ? 'mono wrap' : 'wrap'}>{value || '–'}</dd>
    </>
  );
  return (
    <section class="card details" aria-labelledby="details-title">
      <div class="card-head">
        <h2 id="details-title">{t('hist.details')}</h2>
        <button type="button" class="btn btn-small" onClick={onClose}>{t('common.close')}</button>
      </div>
      <dl class="facts">
        {row(t('hist.receiver'), m.receiver, true)}
        {row(t('hist.text'), m.body)}
        {row(t('hist.source'), sourceLabel(m.source))}
        <dt>{t('hist.status')}</dt>
        <dd>
          <Pill tone={st.tone}>{st.label}</Pill>
          {st.hint && <small class="detail">{st.hint}</small>}
        </dd>
        {row(t('hist.local_id'), m.id, true)}
        {row(t('hist.cloud_id'), m.cloud_id, true)}
        {row(t('hist.encoding'), m.encoding === 'gsm7' ? 'GSM-7' : m.encoding === 'ucs2' ? 'Unicode' : m.encoding)}
        {row(t('hist.parts'), String(m.segments))}
        {row(t('hist.price'), money(m.price))}
        {m.error_code && row(t('hist.code'), m.error_code, true)}
        {m.note && row(t('hist.note'), m.note, true)}
        {row(t('hist.created'), when(m.created_at))}
        {row(t('hist.updated'), when(m.updated_at))}
        {m.expires_at && row(t('hist.expires'), when(m.expires_at))}
      </dl>
    </section>
  );
}

export function History() {
  const [q, setQ] = useState('');
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState('');
  const [page, setPage] = useState(1);
  const [data, setData] = useState<MessagePage | null>(null);
  const [error, setError] = useSaid();
  const [selected, setSelected] = useState<Message | null>(null);
  const seq = useRef(0);

  // The search waits for typing to pause, then starts again at page 1.
  useEffect(() => {
    if (q === query) return;
    const id = setTimeout(() => {
      setQuery(q);
      setPage(1);
    }, 300);
    return () => clearTimeout(id);
  }, [q]);

  const load = async () => {
    const mine = ++seq.current;
    try {
      const res = await api.messages(query, filter, page);
      if (mine !== seq.current) return;
      setData(res);
      setError(null);
      setSelected((sel) => (sel ? res.data.find((m) => m.id === sel.id) ?? sel : sel));
    } catch (e) {
      if (mine === seq.current) setError(() => errorText(e));
    }
  };

  useEffect(() => {
    void load();
    const id = setInterval(() => {
      if (document.visibilityState === 'visible') void load();
    }, 15000);
    return () => clearInterval(id);
  }, [query, filter, page]);

  const pages = data ? pageCount(data.total, data.per_page) : 1;

  return (
    <div class="page">
      <h1>{t('nav.history')}</h1>
      <p class="lead">{t('hist.lead')}</p>
      <div class="toolbar">
        <Field label={t('hist.search')} render={(id) => (
          <input id={id} type="search" value={q} onInput={(e) => setQ(e.currentTarget.value)} />
        )} />
        <Field label={t('hist.status')} render={(id) => (
          <select id={id} value={filter} onChange={(e) => { setFilter(e.currentTarget.value); setPage(1); }}>
            {filters.map((f) => <option value={f.value}>{t(f.key)}</option>)}
          </select>
        )} />
      </div>
      <ErrorBox text={error} />
      <div class="hist-layout">
        <section class="card table-card">
          {data && data.data.length === 0 ? (
            <p class="muted">{t('hist.empty')}</p>
          ) : (
            <table class="hist">
              <thead>
                <tr>
                  <th scope="col">{t('hist.time')}</th>
                  <th scope="col">{t('hist.receiver')}</th>
                  <th scope="col">{t('hist.text')}</th>
                  <th scope="col">{t('hist.source')}</th>
                  <th scope="col">{t('hist.status')}</th>
                  <th scope="col" class="num">{t('hist.price')}</th>
                </tr>
              </thead>
              <tbody>
                {(data?.data ?? []).map((m) => {
                  const st = statusView(m.status, m.error_code);
                  return (
                    <tr class={selected?.id === m.id ? 'selected' : undefined}>
                      <td class="nowrap">{when(m.created_at)}</td>
                      <td class="mono nowrap">{m.receiver}</td>
                      <td class="text-cell">
                        <button type="button" class="linklike" onClick={() => setSelected(m)}>
                          {m.body || '–'}
                        </button>
                      </td>
                      <td>{sourceLabel(m.source)}</td>
                      <td><Pill tone={st.tone} title={st.hint || undefined}>{st.label}</Pill></td>
                      <td class="num nowrap">{money(m.price)}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
          <div class="pager">
            <button type="button" class="btn btn-small" disabled={page <= 1} onClick={() => setPage(page - 1)}>
              {t('hist.prev')}
            </button>
            <span>{t('hist.page', { page, pages })}</span>
            <button type="button" class="btn btn-small" disabled={page >= pages} onClick={() => setPage(page + 1)}>
              {t('hist.next')}
            </button>
          </div>
        </section>
        {selected && <Details m={selected} onClose={() => setSelected(null)} />}
      </div>
    </div>
  );
}
