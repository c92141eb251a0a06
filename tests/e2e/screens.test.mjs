// The screens after login: send with counter and estimate, history with search, filter and
// details, inputs with a port clash and examples, settings with locked values, self test,
// unknown routes and narrow screens.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { after, before, describe, test } from 'node:test';
import { freePort, launch, login, recordRequests, startBackend } from './harness.mjs';

const password = 'correct horse battery';
const nav = (page, name) => page.locator('nav.nav').getByRole('link', { name, exact: true });

describe('screens', () => {
  let backend;
  let b;
  let requests;
  before(async () => {
    backend = await startBackend({
      password,
      configured: true,
      messages: 120,
      queuedLocal: 3,
      env: { VANTREL_SECURITY: 'token', VANTREL_SMTP_PORT: '2626' },
    });
    b = await launch();
    requests = recordRequests(b.page);
    await b.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.baseURL });
    await login(b.page, backend.baseURL, password);
  });
  after(async () => {
    await b?.close();
    await backend?.stop();
  });

  test('an unknown route shows the overview', async () => {
    const { page } = b;
    await page.goto(backend.baseURL + '/#/unknown');
    await page.getByRole('heading', { name: '3 SMS waiting locally' }).waitFor();
    await page.getByText('Store up to 24 hours').waitFor();
    // The cloud takes sends again; the waiting messages go out.
    await backend.setCloudReachable(true);
  });

  test('send counts in the browser, estimates and reports the answer', async () => {
    const { page } = b;
    await nav(page, 'Send').click();
    const to = page.getByLabel('Recipient');
    await to.fill('1712345678');
    await page.getByText('Please start with +, 00 or 0.').waitFor();
    await to.fill('0171 2345678');
    await page.getByText('For example +49 171 2345678').waitFor();

    const text = page.getByLabel('Text');
    await text.fill('a'.repeat(161));
    await page.getByText('161 characters · 2 SMS · GSM-7').waitFor();
    await page.getByText('Estimated €0.15').waitFor();
    // Too long for the gateway: said while typing.
    const tooLong = page.getByText('The text is too long (max. 10 SMS).');
    await text.fill('a'.repeat(1531));
    await page.getByText('1531 characters · 11 SMS · GSM-7').waitFor();
    await tooLong.waitFor();
    // Sent anyway: the gateway's refusal takes the hint's place instead of repeating it.
    await page.getByRole('button', { name: 'Send SMS' }).click();
    await page.getByRole('alert').getByText('The text is too long (max. 10 SMS).').waitFor();
    assert.equal(await tooLong.count(), 1);
    await text.fill('Hi 😀');
    await page.getByText('5 characters · 1 SMS · Unicode').waitFor();
    // Neither the hint nor the refusal of the old text stays.
    assert.equal(await tooLong.count(), 0);
    // A price per part with a fraction of a cent is shown as it is, not rounded up.
    await page.getByText('Estimated €0.075', { exact: true }).waitFor();

    await page.getByRole('button', { name: 'Send SMS' }).click();
    const accepted = page.getByText('Accepted. Status: Queued.');
    await accepted.waitFor();
    assert.equal(await text.inputValue(), '');
    assert.equal((await backend.messages())[0].receiver, '+491712345678');
    // The result follows a language switch.
    await page.getByRole('button', { name: 'Deutsch' }).click();
    await page.getByText('Angenommen. Status: In Warteschlange.').waitFor();
    await page.getByRole('button', { name: 'English' }).click();
    await accepted.waitFor();

    await backend.setCloudReachable(false);
    await text.fill('while offline');
    await accepted.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Send SMS' }).click();
    await page.getByText('Stored. The SMS goes out once vantrel is reachable.').waitFor();
    await backend.setCloudReachable(true);

    await to.fill('1712345678');
    await text.fill('x');
    await page.getByRole('button', { name: 'Send SMS' }).click();
    await page.getByText('Ambiguous number: please start with +, 00 or 0.').waitFor();
  });

  test('history searches after a pause, filters, pages and keeps the details', async () => {
    const { page } = b;
    await nav(page, 'History').click();
    await page.getByText('Page 1 of 3').waitFor();

    await page.getByLabel('Status').selectOption({ label: 'Failed' });
    await page.getByText('Page 1 of 1').waitFor();
    const filtered = requests.filter((r) => r.path === '/api/control/messages').at(-1);
    assert.equal(filtered.params.get('status'), 'failed,expired,canceled');
    const failed = (await backend.messages()).filter((m) => ['failed', 'expired', 'canceled'].includes(m.status));
    assert.equal(await page.locator('table.hist tbody tr').count(), failed.length);
    // The filter covers the three unsuccessful ends.
    for (const label of ['Failed', 'Expired', 'Canceled']) await page.locator('table.hist tbody').getByText(label).first().waitFor();

    await page.getByLabel('Status').selectOption({ label: 'All' });
    const before = requests.length;
    await page.getByLabel('Search number or text').pressSequentially('backup auf', { delay: 20 });
    await page.getByText('Page 1 of 1').waitFor();
    const searches = requests.slice(before).filter((r) => r.params.has('q'));
    assert.ok(searches.length < 'backup auf'.length, `one request per pause, not per key (${searches.length})`);
    assert.equal(searches.at(-1).params.get('q'), 'backup auf');

    await page.locator('table.hist tbody tr').first().getByRole('button').click();
    const details = page.getByRole('region', { name: 'Details' });
    await details.getByText('Local ID').waitFor();
    const id = await details.locator('dd.mono').nth(1).textContent();
    await backend.setStatus(id, 'canceled');
    await page.getByLabel('Search number or text').fill('backup au');
    await details.getByText('Canceled').waitFor();
    await details.getByRole('button', { name: 'Close' }).click();
  });

  test('inputs refuse equal ports without a request and show a port in use', async () => {
    const { page } = b;
    await nav(page, 'Inputs').click();
    const rest = page.getByRole('region', { name: 'REST API' });
    await rest.getByLabel('Port').fill('2626');
    const before = requests.length;
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('REST and SMTP need different ports.').waitFor();
    assert.equal(requests.length, before);

    const holder = createServer();
    await new Promise((r) => holder.listen(0, '127.0.0.1', r));
    const busy = holder.address().port;
    try {
      await rest.getByLabel('Port').fill(String(busy));
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByText(`Port ${busy} is in use.`).waitFor();
      assert.equal((await backend.config()).rest_port, backend.ports.rest);
    } finally {
      holder.close();
    }

    // The locked SMTP port says where it comes from.
    const smtp = page.getByRole('region', { name: 'E-mail (SMTP)' });
    assert.ok(await smtp.getByLabel('Port').isDisabled());
    await smtp.getByText('Set by environment variable VANTREL_SMTP_PORT.').waitFor();

    const port = await freePort();
    // No broker listens there: the input keeps trying and says why it fails.
    const broker = `tcp://127.0.0.1:${await freePort()}`;
    await rest.getByLabel('Port').fill(String(port));
    await page.getByRole('region', { name: 'MQTT' }).getByLabel('Switched on').check();
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('MQTT needs a broker.').waitFor();
    await page.getByRole('region', { name: 'MQTT' }).getByLabel('Broker').fill(broker);
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Saved.').waitFor();
    const saved = await backend.config();
    assert.equal(saved.rest_port, port);
    assert.deepEqual(saved.mqtt, { enabled: true, broker, user: '', pass: '', topic_prefix: 'vantrel' });
    await page.getByRole('region', { name: 'MQTT' }).getByText('The broker cannot be reached.').waitFor();
  });

  test('examples show the masked token and copy the real one; rotation asks first', async () => {
    const { page } = b;
    const token = (await backend.config()).local_token;
    await page.getByLabel('Your number for examples').fill('0171 2345678');
    const rest = page.getByRole('region', { name: 'REST API' });
    await rest.getByText('Examples').click();
    const curl = rest.locator('.code').first();
    assert.match(await curl.locator('pre').textContent(), /Bearer nas_••••••••/);
    assert.ok(!(await page.locator('main').textContent()).includes(token), 'the token is never shown whole');
    await curl.getByRole('button', { name: 'Copy: curl' }).click();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(copied.includes(`Bearer ${token}`) && copied.includes('+491712345678'));

    page.once('dialog', (d) => d.dismiss());
    await page.getByRole('button', { name: 'New token' }).click();
    assert.equal((await backend.config()).local_token, token);
    const masked = await page.locator('.token').first().textContent();
    page.once('dialog', (d) => {
      assert.equal(d.message(), 'Create a new token? The old one stops working immediately.');
      d.accept();
    });
    await page.getByRole('button', { name: 'New token' }).click();
    await page.waitForFunction((old) => document.querySelector('.token')?.textContent !== old, masked);
    const rotated = (await backend.config()).local_token;
    assert.notEqual(rotated, token);
    assert.equal(await page.locator('.token').first().textContent(), rotated.slice(0, 4) + '••••••••' + rotated.slice(-4));
  });

  test('settings disable locked values and send only changes', async () => {
    const { page } = b;
    await nav(page, 'Settings').click();
    await page.getByText('Set by environment variable VANTREL_SECURITY.').waitFor();
    assert.ok(await page.getByRole('radio', { name: /Listed addresses only/ }).isDisabled());

    await page.getByLabel('Server URL').fill('https://eu.vantrel.example/');
    await page.getByText('A new server without a new API key removes the stored key.').waitFor();
    await page.getByLabel('Server URL').fill(backend.cloudURL);
    await page.getByLabel('Hours', { exact: true }).fill('0');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Invalid setting: hours must be a whole number of at least 1').waitFor();
    // The option keeps the last valid number rather than the one being typed.
    assert.ok(await page.getByRole('radio', { name: 'Store up to 24 hours' }).isChecked());
    await page.getByLabel('Hours', { exact: true }).fill('48');
    await page.getByLabel('Additional host names').fill('sms.home.lan');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Saved.').waitFor();
    const saved = await backend.config();
    assert.equal(saved.queue_hours, 48);
    assert.deepEqual(saved.allow_hosts, ['sms.home.lan']);

    await page.getByLabel('Current password').fill(password);
    await page.getByLabel('New password').fill('short');
    await page.getByRole('button', { name: 'Change password' }).click();
    await page.getByText('The password needs at least 10 characters.').waitFor();
  });

  test('self test checks every input one after another', async () => {
    const { page } = b;
    await nav(page, 'Self test').click();
    await page.getByRole('button', { name: 'Check all' }).click();
    await page.locator('.test-row').nth(4).getByText('Switched off.').waitFor();
    const rest = page.locator('.test-row').first();
    await rest.getByText('Works.').waitFor();
    await rest.getByText('HTTP 422').waitFor();
    // The gateway's answer to the probe comes in the interface's language.
    await rest.getByText('Invalid receiver number.', { exact: false }).waitFor();
    await page.locator('.test-row').nth(3).getByText('Not connected to the broker.').waitFor();
    const tests = requests.filter((r) => r.path === '/api/control/selftest');
    assert.equal(tests.length, 5);
    assert.ok(tests.every((r) => r.method === 'POST'));
  });

  test('narrow screens fold the navigation into a menu', async () => {
    const { page } = b;
    await page.setViewportSize({ width: 390, height: 800 });
    await page.goto(backend.baseURL + '/#/overview');
    const menu = page.getByRole('button', { name: 'Main navigation' });
    await menu.waitFor();
    assert.ok(!(await nav(page, 'History').isVisible()));
    // Escape closes the menu and gives the keyboard back to its button.
    await menu.click();
    await nav(page, 'History').focus();
    await page.keyboard.press('Escape');
    await nav(page, 'History').waitFor({ state: 'hidden' });
    assert.ok(await menu.evaluate((el) => el === document.activeElement));
    await menu.click();
    await nav(page, 'History').click();
    await page.getByRole('heading', { name: 'History' }).waitFor();
    // The menu closes in an effect after the route changes, so wait for it rather than sample.
    await nav(page, 'Send').waitFor({ state: 'hidden', timeout: 5000 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
    assert.ok(overflow <= 0, `no sideways scrolling (${overflow}px)`);
    await page.setViewportSize({ width: 1280, height: 860 });
    assert.deepEqual(b.problems, []);
  });

  // Last: it stops the gateway.
  test('a request without answer gives up; a lost bridge leaves the overview unvouched', async () => {
    const { page, context } = b;
    // The page's timers run on a clock the test can move forward.
    await context.clock.install();
    await page.goto(backend.baseURL + '/#/send');
    await page.getByLabel('Text').fill('never answered');
    await context.route('**/api/control/send', () => {}); // held for ever
    await page.getByRole('button', { name: 'Send SMS' }).click();
    await page.getByRole('button', { name: 'Sending …' }).waitFor();
    await context.clock.fastForward(30_000);
    // It may have been sent after all: the text says so instead of inviting a second send.
    await page.getByText('The SMS may have been accepted: check the history before sending it again.').waitFor();
    assert.ok(await page.getByRole('button', { name: 'Send SMS' }).isEnabled());
    assert.equal(await page.getByLabel('Text').inputValue(), 'never answered');
    await context.unrouteAll({ behavior: 'ignoreErrors' });

    await nav(page, 'Overview').click();
    const headline = page.locator('.state h1');
    await headline.waitFor();
    assert.notEqual(await headline.textContent(), 'Status unknown — last known state shown');
    assert.ok((await page.locator('.pills .pill-good').count()) > 0);
    await backend.stopGateway();
    await context.clock.fastForward(15_000); // the next status poll
    await page.getByText('No connection to the bridge.').waitFor();
    await page.getByRole('heading', { name: 'Status unknown — last known state shown' }).waitFor();
    // The last figures stay, greyed.
    assert.ok(await page.getByText('Store up to 48 hours').isVisible());
    assert.equal(await page.locator('.pills .pill-good').count(), 0);
    assert.ok((await page.locator('.pills .pill-muted').count()) >= 2);
  });
});
