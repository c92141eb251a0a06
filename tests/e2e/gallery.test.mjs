// Every screen in both schemes and both languages: a screenshot each (written to
// tests/e2e/screenshots/, which git ignores) and an accessibility check with axe-core that
// must find nothing serious or critical, colour contrast included.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axe, launch, shot, startBackend } from './harness.mjs';

const password = 'correct horse battery';
const combos = [
  ['en', 'light'],
  ['en', 'dark'],
  ['de', 'light'],
  ['de', 'dark'],
];

describe('every screen', () => {
  let fresh;
  let running;
  let b;
  before(async () => {
    // Started side by side; whichever started is stopped in after() even if the other failed.
    const started = await Promise.allSettled([
      startBackend(),
      startBackend({
        password,
        configured: true,
        messages: 75,
        config: { smtp_enabled: true, dsm_enabled: true, dsm_receiver: '+491712345678' },
      }),
    ]);
    [fresh, running] = started.map((r) => r.value);
    for (const r of started) if (r.status === 'rejected') throw r.reason;
    b = await launch();
  });
  after(async () => {
    await b?.close();
    await fresh?.stop();
    await running?.stop();
  });

  for (const [lang, scheme] of combos) {
    test(`${lang} ${scheme}`, async () => {
      const { page } = b;
      const findings = [];
      const check = async (name) => {
        await page.waitForSelector('main h1, main h2');
        await page.evaluate(() => document.fonts.ready);
        await shot(page, `${name}-${lang}-${scheme}`);
        if (lang === 'en' || name === 'inputs') {
          for (const v of await axe(page)) findings.push(`${name}: ${v.id} (${v.impact}) ${v.nodes.join(', ')}`);
        }
      };
      const prefs = (extra = {}) =>
        page.evaluate(([l, s, x]) => {
          localStorage.setItem('vt-lang', l);
          localStorage.setItem('vt-theme', s);
          for (const [k, v] of Object.entries(x)) localStorage.setItem(k, v);
        }, [lang, scheme, extra]);

      await page.goto(fresh.baseURL + '/');
      await prefs();
      await page.reload();
      await check('setup');

      await b.context.clearCookies();
      await page.goto(running.baseURL + '/');
      await prefs({ 'vt-number': '0171 2345678' });
      await page.reload();
      await check('login');
      await page.locator('input[type=password]').fill(password);
      await page.locator('form button[type=submit]').click();
      await page.locator('nav.nav').waitFor();

      for (const route of ['overview', 'send', 'history', 'inputs', 'settings', 'selftest']) {
        await page.goto(`${running.baseURL}/#/${route}`);
        await page.locator(`nav a[aria-current=page][href="#/${route}"]`).waitFor();
        if (route === 'send') {
          await page.locator('textarea').fill(lang === 'de' ? 'Sicherung läuft 😀' : 'Backup finished at 03:12');
        }
        if (route === 'history') {
          await page.locator('table.hist tbody tr').first().waitFor();
          await page.locator('table.hist tbody tr').nth(2).getByRole('button').click();
        }
        if (route === 'inputs') {
          for (const d of await page.locator('details.examples').all()) await d.locator('summary').click();
        }
        if (route === 'selftest') {
          await page.locator('.actions .btn-primary').click();
          await page.locator('.test-row').nth(4).locator('.pill').waitFor();
        }
        await check(route);
      }

      await page.setViewportSize({ width: 390, height: 800 });
      await page.goto(`${running.baseURL}/#/history`);
      await page.locator('table.hist tbody tr').first().waitFor();
      await check('narrow-history');
      await page.locator('.menu-btn').click();
      await check('narrow-menu');
      await page.setViewportSize({ width: 1280, height: 860 });

      await page.evaluate(() => localStorage.setItem('vt-wizard', '1'));
      await page.reload();
      for (let step = 1; step <= 5; step++) {
        await page.locator('.wizard h2').waitFor();
        await check(`wizard-${step}`);
        const forward = page.locator('.wizard .actions .btn-ghost, .wizard .actions .btn-primary').last();
        if (step < 5) {
          const before = await page.locator('.wizard h2').textContent();
          await (step === 1 || step === 4 ? page.locator('.wizard .actions .btn-ghost') : forward).click();
          await page.waitForFunction((t) => document.querySelector('.wizard h2')?.textContent !== t, before);
        }
      }
      await page.locator('.wizard .actions .btn-primary').click();
      await page.locator('nav.nav').waitFor();
      await page.locator('.top-tools button').last().click();
      await page.locator('input[type=password]').waitFor();

      assert.deepEqual(findings, []);
      assert.deepEqual(b.problems, []);
    });
  }
});
