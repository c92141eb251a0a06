// The frame: header with navigation, language and scheme buttons, then the page that the
// login state, the wizard flag and the route call for.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../errors';
import { t } from '../i18n/i18n';
import { useStore } from '../lib/store';
import { Auth } from '../auth/view';
import { History } from '../history/view';
import { Inputs } from '../inputs/view';
import { Overview } from '../overview/view';
import { SelfTest } from '../selftest/view';
import { Send } from '../send/view';
import { Settings } from '../settings/view';
import { Wizard } from '../wizard/view';
import * as app from './model';

const navRoutes: app.Route[] = ['overview', 'send', 'history', 'inputs', 'settings', 'selftest'];

function Header({ s }: { s: app.AppState }) {
  const [open, setOpen] = useState(false);
  const loggedIn = !!s.auth?.logged_in;
  const showNav = loggedIn && !s.wizard;
  const menuButton = useRef<HTMLButtonElement>(null);
  useEffect(() => setOpen(false), [s.route]);
  // Escape closes the open menu and puts the keyboard back on its button.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      setOpen(false);
      menuButton.current?.focus();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open]);
  return (
    <header class="top">
      <a class="brand" href="#/overview" aria-label={t('app.name')}>
        <img src="/favicon.svg" alt="" width="28" height="28" />
        <span>{t('app.name')}</span>
      </a>
      {showNav && (
        <button
          ref={menuButton}
          type="button"
          class="btn btn-ghost menu-btn"
          aria-expanded={open}
          aria-controls="main-nav"
          onClick={() => setOpen(!open)}
        >
          <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round">
            <path d="M4 7h16M4 12h16M4 17h16" />
          </svg>
          <span class="sr-only">{t('nav.label')}</span>
        </button>
      )}
      {showNav && (
        <nav id="main-nav" class={open ? 'nav open' : 'nav'} aria-label={t('nav.label')}>
          {navRoutes.map((r) => (
            <a href={`#/${r}`} aria-current={s.route === r ? 'page' : undefined}>
              {t(`nav.${r}`)}
            </a>
          ))}
        </nav>
      )}
      <div class="top-tools">
        <button type="button" class="btn btn-ghost" lang={s.lang === 'de' ? 'en' : 'de'} onClick={app.toggleLang}>
          {t('nav.lang')}
        </button>
        <button type="button" class="btn btn-ghost theme-btn" onClick={app.toggleTheme} aria-label={t('nav.theme')} title={t('nav.theme')}>
          {app.effectiveTheme() === 'dark' ? (
            <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round">
              <circle cx="12" cy="12" r="4" />
              <path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />
            </svg>
          ) : (
            <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round">
              <path d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z" />
            </svg>
          )}
        </button>
        {loggedIn && (
          <button type="button" class="btn btn-ghost" onClick={() => void app.logout()}>
            {t('nav.logout')}
          </button>
        )}
      </div>
    </header>
  );
}

function Failure({ error, retry }: { error: unknown; retry: () => void }) {
  return (
    <section class="card narrow">
      <p class="msg msg-error" role="alert">
        {errorText(error)}
      </p>
      <button type="button" class="btn" onClick={retry}>
        {t('common.refresh')}
      </button>
    </section>
  );
}

function Page({ s }: { s: app.AppState }) {
  if (s.startError) return <Failure error={s.startError} retry={() => void app.readState()} />;
  if (s.loading || !s.auth) return <p class="loading">{t('common.loading')}</p>;
  if (!s.auth.logged_in) return <Auth auth={s.auth} ended={s.sessionEnded} />;
  if (s.configError || !s.config) return <Failure error={s.configError} retry={() => void app.loadAll()} />;
  if (s.wizard) return <Wizard s={s} config={s.config} />;
  switch (s.route) {
    case 'send':
      return <Send s={s} />;
    case 'history':
      return <History />;
    case 'inputs':
      return <Inputs s={s} config={s.config} />;
    case 'settings':
      return <Settings s={s} config={s.config} />;
    case 'selftest':
      return <SelfTest />;
    default:
      return <Overview s={s} config={s.config} />;
  }
}

export function App() {
  const s = useStore(app.store);
  const loggedIn = !!s.auth?.logged_in;
  useEffect(() => {
    if (!loggedIn) return;
    const id = setInterval(() => {
      if (document.visibilityState === 'visible') void app.refreshStatus();
    }, 15000);
    return () => clearInterval(id);
  }, [loggedIn]);
  useEffect(() => {
    const title = !loggedIn || s.wizard || s.route === 'overview' ? t('app.name') : `${t(`nav.${s.route}`)} · ${t('app.name')}`;
    document.title = title;
  }, [loggedIn, s.wizard, s.route, s.lang]);
  return (
    <>
      <Header s={s} />
      <main id="main" tabIndex={-1}>
        <Page s={s} />
      </main>
    </>
  );
}
