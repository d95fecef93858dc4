// The assistant's look from the entry page in a real browser: headless Debian
// Chromium on the page of a real `kyv` whose DISPLAY is a private Xvfb and
// whose runtime endpoint is the fake model server (vision and reasoning
// models installed, the vision report held back until the test lets it go). The page calls
// `kyv_look` through the gateway, shows the vision indicator while the look
// runs and the assistant's answer once it is done.
//
// Run by ctest: node look.test.mjs <path of kyv> <folder of the fake executables>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  kyvEnv,
  launchBrowser,
  startKyv,
  startModelServer,
  startXvfb,
  tempFolder,
  watchedPage,
} from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);

test('the entry page asks Kyv to look and shows the indicator and the answer', async () => {
  const home = tempFolder('kyv-browser-');
  const profile = tempFolder('kyv-chromium-');
  const xvfb = startXvfb();
  const models = startModelServer(fakeBinDir, ['--look-held', 'qwen3:14b', 'qwen2.5vl:7b']);
  const display = await xvfb.display;
  const kyv = startKyv(kyvBinary, home.path, { DISPLAY: display });
  let browser;
  try {
    const endpoint = await models.endpoint;
    const pageUrl = await kyv.pageUrl;
    const call = (command, args) =>
      execFileSync(kyvBinary, ['call', command, JSON.stringify(args)], { env: kyvEnv(home.path) });
    call('settings_set', { key: 'runtime.endpoint', value: endpoint });
    call('settings_set', { key: 'runtime.vision_model', value: 'qwen2.5vl:7b' });
    call('env_grant', { agentId: 'kyv', capability: 'OBSERVE_SCREEN' });

    browser = await launchBrowser(profile.path);
    const problems = [];
    const page = await watchedPage(browser, problems);
    await page.goto(pageUrl);
    await page.locator('#vision-indicator[data-stage="GRANTED"]').waitFor({ timeout: 60000 });
    assert.match(await page.locator('#vision-indicator').textContent(), /Kyv/);

    await page.locator('#say-look:enabled').waitFor({ timeout: 60000 });
    await page.fill('#say-text', 'What is open?');
    await page.click('#say-look');
    // While the vision model reads the capture, the indicator says so.
    await page.locator('#vision-indicator[data-stage="ANALYZING"]').waitFor({ timeout: 60000 });
    const exchange = page.locator('#exchanges .exchange').last();
    assert.equal(await exchange.getAttribute('data-state'), 'looking');
    assert.equal(await exchange.locator('.said').textContent(), 'What is open?');
    models.release();

    await page.locator('#exchanges .exchange[data-state="done"]').waitFor({ timeout: 60000 });
    assert.equal(await exchange.locator('.answer').textContent(), 'Hello from the fake model.');
    assert.equal(
      await exchange.locator('.outcome').textContent(),
      'Kyv looked at the screen and answered with qwen3:14b.',
    );
    await page.locator('#vision-indicator[data-stage="GRANTED"]').waitFor({ timeout: 60000 });
    assert.deepEqual(problems, []);
  } finally {
    if (browser) await browser.close();
    kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    await models.stop();
    await xvfb.stop();
    home.remove();
    profile.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
});
