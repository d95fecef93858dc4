// Talking to the assistant from the entry page in a real browser: headless
// Debian Chromium on the page of a real `kyv` whose runtime endpoint is the
// fake model server; the page calls `kyv_say_streaming` through the gateway,
// receives the "kyv://stream" events on its WebSocket and shows the reply.
//
// Run by ctest: node say.test.mjs <path of kyv> <folder of the fake executables>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { kyvEnv, launchBrowser, startKyv, startModelServer, tempFolder, watchedPage } from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);

test('the entry page talks to the assistant and shows the streamed reply', async () => {
  const home = tempFolder('kyv-browser-');
  const profile = tempFolder('kyv-chromium-');
  const models = startModelServer(fakeBinDir, ['qwen3:14b']);
  const kyv = startKyv(kyvBinary, home.path);
  let browser;
  try {
    const endpoint = await models.endpoint;
    const pageUrl = await kyv.pageUrl;
    execFileSync(
      kyvBinary,
      ['call', 'settings_set', JSON.stringify({ key: 'runtime.endpoint', value: endpoint })],
      { env: kyvEnv(home.path) },
    );

    browser = await launchBrowser(profile.path);
    const problems = [];
    const page = await watchedPage(browser, problems);
    await page.goto(pageUrl);
    // Sending is possible once the page follows the events.
    await page.locator('#say-send:enabled').waitFor({ timeout: 60000 });
    await page.fill('#say-text', 'Hello, Kyv');
    await page.click('#say-send');

    await page.locator('#reply[data-state="done"]').waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#reply').textContent(), 'Hello from the fake model.');
    assert.equal(await page.locator('#reply-outcome').textContent(), 'Kyv answered with qwen3:14b.');
    assert.equal(await page.locator('#say-stop').isDisabled(), true);

    // The events as the page received them, in order.
    const messages = (await page.locator('#events li').allTextContents()).map((text) => JSON.parse(text));
    const stream = messages.filter((m) => m.event === 'kyv://stream').map((m) => m.payload);
    const streamId = stream[0].streamId;
    assert.match(streamId, /^[0-9a-f]{32}$/);
    assert.deepEqual(stream, [
      ...['Hello', ' from', ' the', ' fake', ' model.'].map((text) => ({ kind: 'response', streamId, text })),
      {
        kind: 'done',
        streamId,
        thought: {
          outcome: 'SPOKE',
          text: 'Hello from the fake model.',
          model: 'qwen3:14b',
          completionTokens: 7,
          tokensPerSecond: 20,
        },
      },
    ]);
    assert.deepEqual(Object.keys(stream.at(-1)), ['kind', 'streamId', 'thought']);
    assert.deepEqual(problems, []);
  } finally {
    if (browser) await browser.close();
    kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    await models.stop();
    home.remove();
    profile.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
});
