// First setup with the setup code, the wizard end to end, logout and login, the return to
// the login form on an expired session, and language and scheme choices across reloads.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, login, startBackend } from './harness.mjs';

const password = 'correct horse battery';

describe('setup, wizard and login', () => {
  let backend;
  let b;
  before(async () => {
    backend = await startBackend({ apiKey: 'vk-test-key-1234' });
    b = await launch();
  });
  after(async () => {
    await b?.close();
    await backend?.stop();
  });

  test('setup checks the repeat and the code, then opens the wizard', async () => {
    const { page } = b;
    // Typed as a person might: lower case, blanks instead of hyphens.
    const typed = backend.setupCode.toLowerCase().replaceAll('-', ' ');
    await page.goto(backend.baseURL + '/');
    await page.getByLabel('New password').fill(password);
    await page.getByLabel('Repeat password').fill(password + 'x');
    await page.getByLabel('Setup code').fill(typed);
    await page.getByRole('button', { name: 'Set password' }).click();
    await page.getByText('The passwords do not match.').waitFor();
    assert.equal(await backend.passwordSet(), false, 'a mismatch sends nothing');

    await page.getByLabel('Repeat password').fill(password);
    await page.getByLabel('Setup code').fill('AAAA-BBBB-CCCC');
    await page.getByRole('button', { name: 'Set password' }).click();
    await page.getByText('Setup code missing or wrong.').waitFor();

    await page.getByLabel('Setup code').fill(typed);
    await page.getByRole('button', { name: 'Set password' }).click();
    await page.getByText('Setup · Step 1 of 5').waitFor();
    assert.equal(await page.locator('nav.nav').count(), 0, 'no navigation during the wizard');
  });

  test('the wizard survives a reload and runs to the end', async () => {
    const { page } = b;
    await page.reload();
    await page.getByText('Setup · Step 1 of 5').waitFor();
    assert.equal(await page.locator('nav.nav').count(), 0);

    // Key: stored, then the cloud must answer.
    await page.getByLabel('API key').fill('vk-test-key-1234');
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Connected. Balance: €10.00.').waitFor();
    await page.getByText('Step 2 of 5').waitFor();
    assert.equal((await backend.config()).api_key, 'vk-test-key-1234');

    // Security: an empty allow list is refused in the browser.
    await page.getByText('Listed addresses only').click();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Enter at least one address.').waitFor();
    await page.getByLabel('Allowed addresses and networks').fill('192.168.1.0/24');
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Step 3 of 5').waitFor();
    // A reload keeps the step.
    await page.reload();
    await page.getByText('Setup · Step 3 of 5').waitFor();
    const sec = await backend.config();
    assert.equal(sec.auth_mode, 'ip_allowlist');
    assert.deepEqual(sec.allow_cidrs, ['192.168.1.0/24']);

    // Inputs: the webhook needs a recipient.
    await page.getByLabel('Webhook').check();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('The number is missing.').waitFor();
    await page.getByLabel('Recipient').fill('0171 2345678');
    await page.getByLabel('E-mail (SMTP)').check();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Step 4 of 5').waitFor();
    const inputs = await backend.config();
    assert.equal(inputs.dsm_receiver, '+491712345678');
    assert.equal(inputs.smtp_enabled, true);

    // Test: the number becomes the own number.
    await page.getByLabel('Recipient').fill('+49 171 7654321');
    assert.equal(await page.getByLabel('Text').inputValue(), 'Test from vantrel Bridge');
    await page.getByRole('button', { name: 'Send test SMS' }).click();
    await page.getByText('Sent. Status: Queued.').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-number')), '+49 171 7654321');
    await page.getByRole('button', { name: 'Next' }).click();

    await page.getByText('Step 5 of 5').waitFor();
    await page.getByRole('button', { name: 'Go to inputs' }).click();
    await page.waitForURL(/#\/inputs$/);
    await page.locator('nav.nav').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-wizard')), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-wizard-step')), null);
  });

  test('an expired session returns to the login form; login works again', async () => {
    const { page, context } = b;
    await page.goto(backend.baseURL + '/#/overview');
    await page.locator('nav.nav').waitFor();
    await context.clearCookies();
    await page.getByRole('link', { name: 'History', exact: true }).click();
    await page.getByRole('heading', { name: 'Log in' }).waitFor();

    await page.getByLabel('Password').fill('wrong password!');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByText('Wrong password.').waitFor();
    // The message on screen follows a language switch.
    await page.getByRole('button', { name: 'Deutsch' }).click();
    await page.getByText('Falsches Passwort.').waitFor();
    await page.getByRole('button', { name: 'English' }).click();
    await page.getByText('Wrong password.').waitFor();
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByRole('heading', { name: 'History' }).waitFor();
  });

  test('a request answered 401 brings the login form back with the reason, and the typed text survives', async () => {
    const { page, context } = b;
    await page.goto(backend.baseURL + '/#/send');
    await page.getByLabel('Text').fill('Disk almost full');
    // The price request must be answered before the session goes, or it would be the one refused.
    await page.getByText(/^Estimated /).waitFor();
    await context.clearCookies();
    await page.getByRole('button', { name: 'Send SMS' }).click();
    await page.getByRole('heading', { name: 'Log in' }).waitFor();
    await page.getByText('Your session has ended. Please log in again.').waitFor();
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByRole('heading', { name: 'Send', exact: true }).waitFor();
    assert.equal(await page.getByLabel('Text').inputValue(), 'Disk almost full');
  });

  test('language and scheme survive a reload', async () => {
    const { page } = b;
    await page.goto(backend.baseURL + '/#/overview');
    await page.getByRole('button', { name: 'Deutsch' }).click();
    await page.getByRole('link', { name: 'Übersicht', exact: true }).waitFor();
    assert.equal(await page.getAttribute('html', 'lang'), 'de');
    await page.getByRole('button', { name: 'Zwischen hell und dunkel wechseln' }).click();
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    await page.reload();
    await page.getByRole('link', { name: 'Eingänge', exact: true }).waitFor();
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    assert.equal(await page.getAttribute('html', 'lang'), 'de');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(10, 10, 10)');

    await page.getByRole('button', { name: 'Abmelden' }).click();
    await page.getByRole('heading', { name: 'Anmelden' }).waitFor();
    assert.deepEqual(b.problems, []);
  });
});

describe('first language and scheme', () => {
  let backend;
  before(async () => {
    backend = await startBackend({ password });
  });
  after(async () => backend?.stop());

  for (const [locale, heading] of [['de-AT', 'Anmelden'], ['fr-FR', 'Log in']]) {
    test(`a ${locale} browser reads ${heading}`, async () => {
      const b = await launch({ locale, colorScheme: 'dark' });
      try {
        await b.page.goto(backend.baseURL + '/');
        await b.page.getByRole('heading', { name: heading }).waitFor();
        // A stored scheme that is neither light nor dark leaves the system's.
        await b.page.evaluate(() => localStorage.setItem('vt-theme', 'purple'));
        await b.page.reload();
        await b.page.getByRole('heading', { name: heading }).waitFor();
        assert.equal(await b.page.getAttribute('html', 'data-theme'), null);
        const bg = await b.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(bg, 'rgb(10, 10, 10)');
      } finally {
        await b.close();
      }
    });
  }

  // Last here: the lock-out refuses every login from this address for a while.
  test('after repeated wrong passwords the login says how long to wait', async () => {
    const b = await launch();
    try {
      const { page } = b;
      await page.goto(backend.baseURL + '/');
      let wait = null;
      for (let i = 0; i < 10 && wait === null; i++) {
        await page.getByLabel('Password').fill('not the password');
        const [res] = await Promise.all([
          page.waitForResponse((r) => r.url().endsWith('/api/auth/login')),
          page.getByRole('button', { name: 'Log in' }).click(),
        ]);
        if (res.status() === 429) wait = Number(res.headers()['retry-after']);
      }
      assert.ok(wait > 0, 'locked out, with the wait in Retry-After');
      const minutes = Math.ceil(wait / 60);
      await page.getByText(`Too many attempts. Try again in ${minutes > 1 ? minutes + ' minutes' : 'a minute'}.`).waitFor();
    } finally {
      await b.close();
    }
  });
});
