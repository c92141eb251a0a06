// The setup wizard run again over a stored MQTT broker and password: another broker does not
// silently drop the password; the step offers it as the inputs screen does.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, login, startBackend } from './harness.mjs';

const password = 'correct horse battery';
const broker = 'tcp://127.0.0.1:1';

describe('wizard and a stored MQTT password', () => {
  let backend;
  let b;
  before(async () => {
    backend = await startBackend({
      password,
      configured: true,
      config: { mqtt: { enabled: false, broker, user: 'nas', pass: 'broker-secret' } },
    });
    b = await launch();
    await login(b.page, backend.baseURL, password);
  });
  after(async () => {
    await b?.close();
    await backend?.stop();
  });

  test('a changed broker asks for the password again and keeps what is typed', async () => {
    const { page } = b;
    await page.goto(backend.baseURL + '/#/settings');
    await page.getByRole('button', { name: 'Run setup again' }).click();
    await page.getByText('Setup · Step 1 of 5').waitFor();
    await page.getByRole('button', { name: 'Skip' }).click();
    await page.getByText('Step 2 of 5').waitFor();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Step 3 of 5').waitFor();

    await page.getByLabel('MQTT').check();
    const pass = page.getByLabel('Password', { exact: true });
    assert.equal(await pass.count(), 0, 'the stored broker keeps its password: nothing to ask');
    await page.getByLabel('Broker').fill('tcp://127.0.0.1:2');
    await page.getByText('A new broker does not get the stored password').waitFor();
    await pass.fill('broker-secret-2');
    assert.equal(await page.getByText('A new broker does not get the stored password').count(), 0);
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Step 4 of 5').waitFor();

    const { mqtt } = await backend.config();
    assert.equal(mqtt.broker, 'tcp://127.0.0.1:2');
    assert.equal(mqtt.pass, 'broker-secret-2');
  });
});
