import type { ConfigView, Status } from '../api';
import * as app from '../app/model';
import { errorText } from '../errors';
import { count, money, t } from '../i18n/i18n';
import { queueLabel } from '../settings/model';
import { Card, ErrorBox, Pill } from '../ui/components';
import { cardTexts, inputPills, stateCard, type StateCard } from './model';

function StateCardView({ c, at }: { c: StateCard; at: number }) {
  if (c.kind === 'loading') return <section class="card state"><p>{t('common.loading')}</p></section>;
  const [title, text] = cardTexts(c, at);
  return (
    <section class={`card state tone-${c.tone}`}>
      <div>
        <h1>{title}</h1>
        <p>{text}</p>
      </div>
      {c.action === 'wizard' && (
        <button type="button" class="btn btn-primary" onClick={() => app.setWizard(true)}>
          {t('wiz.start')}
        </button>
      )}
      {c.action && c.action !== 'wizard' && (
        <a class="btn" href={`#/${c.action}`}>
          {t('ov.open', { name: t(`nav.${c.action}`) })}
        </a>
      )}
    </section>
  );
}

function AccountCard({ status }: { status: Status }) {
  const a = status.account;
  return (
    <Card title={t('ov.account')}>
      {a ? (
        <dl class="facts">
          <dt>{t('ov.balance')}</dt>
          <dd>{money(a.balance)}</dd>
          <dt>{t('ov.plan')}</dt>
          <dd>{a.plan || '–'}</dd>
          <dt>{t('ov.included')}</dt>
          <dd>{count(a.included_left)} / {count(a.included_total)}</dd>
          <dt>{t('ov.daily')}</dt>
          <dd>{count(a.daily_left)} / {count(a.daily_limit)}</dd>
        </dl>
      ) : (
        <p class="muted">{t('ov.no_account')}</p>
      )}
    </Card>
  );
}

export function Overview({ s, config }: { s: app.AppState; config: ConfigView }) {
  const status = s.status;
  const stale = !!s.statusError;
  const card = stateCard(config, status, stale);
  return (
    <div class="page">
      <ErrorBox text={s.statusError ? errorText(s.statusError) : ''} />
      <StateCardView c={card} at={s.statusAt} />
      {status && (
        <div class="grid">
          <AccountCard status={status} />
          <Card title={t('ov.queue')}>
            <dl class="facts">
              <dt>{t('ov.queued_local')}</dt>
              <dd>{count(status.queue.queued_local)}</dd>
              <dt>{t('ov.open_cloud')}</dt>
              <dd>{count(status.queue.open_cloud)}</dd>
              <dt>{t('ov.queue_mode')}</dt>
              <dd>{queueLabel(status.queue.mode, status.queue.hours)}</dd>
            </dl>
          </Card>
          <Card title={t('nav.inputs')}>
            <ul class="pills">
              {inputPills(config, status).map((p) => (
                <li>
                  <span>{t(`iface.${p.name}`)}</span>
                  {/* Greyed while stale: the last known state, not a current one. */}
                  <Pill tone={stale ? 'muted' : p.tone} title={p.cause || undefined}>{t(p.label)}</Pill>
                  {p.detail && <small class="detail">{p.detail}</small>}
                </li>
              ))}
            </ul>
          </Card>
          <Card title={t('app.name')}>
            <ul class="links">
              <li><a href="#/send">{t('ov.quick_send')}</a></li>
              <li><a href="#/history">{t('ov.quick_history')}</a></li>
              <li><a href="#/inputs">{t('ov.manage_inputs')}</a></li>
            </ul>
            <dl class="facts">
              <dt>{t('ov.cloud')}</dt>
              <dd class="mono wrap">{status.cloud.url || config.cloud_url}</dd>
              <dt>{t('ov.version')}</dt>
              <dd class="mono">{status.version}</dd>
            </dl>
          </Card>
        </div>
      )}
    </div>
  );
}
