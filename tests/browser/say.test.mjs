// Talking to the assistant from the entry page in a real browser: headless
// Debian Chromium on the page of a real `kyv` whose runtime endpoint is the
// fake model server; the page calls `kyv_say_streaming` through the gateway,
// receives the "kyv://stream" events on its WebSocket and shows each reply
// under the operator's words, keeping the earlier exchanges; the raw events
// stay folded until they are asked for.
//
// Run by ctest: node say.test.mjs <path of kyv> <folder of the fake executables>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { kyvEnv, launchBrowser, startKyv, startModelServer, tempFolder, watchedPage } from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);

test('the entry page keeps the conversation and folds the events away', async () => {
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
    // With the model server ready, and only then, the banner is green.
    const health = page.locator('#health[data-state="healthy"]');
    await health.waitFor({ timeout: 60000 });
    assert.equal(await health.textContent(), 'Kyv started without problems.');
    assert.equal(await page.locator('#readiness').isHidden(), true);

    // Sending is possible once the page follows the events.
    await page.locator('#say-send:enabled').waitFor({ timeout: 60000 });
    const exchanges = page.locator('#exchanges .exchange');
    for (const [i, words] of ['Hello, Kyv', 'And <b>again</b>?'].entries()) {
      await page.fill('#say-text', words);
      await page.click('#say-send');
      await page
        .locator(`#exchanges .exchange:nth-child(${i + 1})[data-state="done"]`)
        .waitFor({ timeout: 60000 });
    }
    // Every exchange stays, the operator's words (as text) above the answer.
    assert.equal(await exchanges.count(), 2);
    for (const [i, words] of ['Hello, Kyv', 'And <b>again</b>?'].entries()) {
      const exchange = exchanges.nth(i);
      assert.deepEqual(await exchange.locator('p').evaluateAll((ps) => ps.map((p) => p.className)), [
        'said',
        'answer',
        'outcome',
      ]);
      assert.equal(await exchange.locator('.said').textContent(), words);
      assert.equal(await exchange.locator('.answer').textContent(), 'Hello from the fake model.');
      assert.equal(await exchange.locator('.outcome').textContent(), 'Kyv answered with qwen3:14b.');
    }
    assert.equal(await page.locator('#say-stop').isDisabled(), true);

    // The raw events are folded away until the toggle opens them.
    assert.equal(await page.locator('#events').isVisible(), false);
    const count = Number(await page.locator('#events-count').textContent());
    assert.ok(count >= 12, `${count} events for two turns of six`);
    assert.equal(await page.locator('#events li').count(), count);
    await page.click('#events-panel summary');
    await page.locator('#events').waitFor({ state: 'visible', timeout: 60000 });

    // The events of the first turn as the page received them, in order.
    const messages = (await page.locator('#events li').allTextContents()).map((text) => JSON.parse(text));
    const streamId = messages.find((m) => m.event === 'kyv://stream').payload.streamId;
    const stream = messages
      .filter((m) => m.event === 'kyv://stream' && m.payload.streamId === streamId)
      .map((m) => m.payload);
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
