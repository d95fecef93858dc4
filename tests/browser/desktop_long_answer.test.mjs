// A phone's answer far longer once written than it is, with a real `kyv`,
// Kyv's desktop page open in headless Chromium and `kyv events` following
// the events: the fake model server answers with control characters, each
// six bytes once written, so that the whole answer written passes what any
// event or reply may hold. The desktop is told it cut, as the phone is; what
// a page opened later is given holds it once, cut; the desktop page fetches
// the rest, shows it whole on request, and goes on following the phone.
//
// Run by ctest: node desktop_long_answer.test.mjs <path of kyv> <folder of the fake executables>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  answers,
  callKyv,
  clickNow,
  desktopPage,
  followKyvEvents,
  launchBrowser,
  pairWebClient,
  startKyvWithModels,
  tempFolder,
} from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);

const MEBIBYTE = 1024 * 1024;
// The most of an answer a snapshot carries.
const CARRIED = 16 * 1024;

test('an answer of control characters, longer once written than any event may be, reaches the desktop cut and is shown whole', async () => {
  // Each written as "\u0001": 66 MiB once written.
  const CONTROLS = 11 * MEBIBYTE;
  const { home, pageUrl, stop } = await startKyvWithModels(kyvBinary, fakeBinDir, 'kyv-controls-', [
    '--say-controls',
    String(CONTROLS),
    'qwen3:14b',
  ]);
  const profile = tempFolder('kyv-controls-desktop-');
  let desktopBrowser;
  let events;
  let client;
  try {
    desktopBrowser = await launchBrowser(profile.path);
    const problems = [];
    const desktop = await desktopPage(desktopBrowser, pageUrl, problems);
    events = followKyvEvents(kyvBinary, home.path);
    ({ client } = await pairWebClient(kyvBinary, home.path));
    client.send({ t: 'Resync', lastSeenVersion: 0 });
    await client.next('the snapshot');
    client.send({ t: 'Submit', requestId: 'r1', text: 'controls please' });
    let last = await client.next('the Ack');
    while (last.event?.kind !== 'RESPONDED') last = await client.next('the end of the answer');

    // The desktop is told what the phone was: the answer's beginning, cut.
    const told = await events.next(
      (e) => e.event === 'kyv://phone' && e.payload.event.kind === 'RESPONDED',
      'the desktop to be told of the answer',
    );
    assert.deepEqual(told.payload.event, last.event);
    const { message, cut } = told.payload.event.task.response;
    assert.equal(cut, true);
    assert.ok(message.length > 0 && message.length < CONTROLS / 5, `${message.length} characters`);
    assert.ok(JSON.stringify(told).length < 13 * MEBIBYTE, `${JSON.stringify(told).length} bytes`);

    // What a page opened later is given holds that answer once, cut.
    const exchanges = await callKyv(kyvBinary, home.path, 'remote_exchanges');
    const [{ snapshot }] = exchanges;
    assert.deepEqual(snapshot.lastSettled, { requestId: 'r1', event: 'RESPONDED' });
    assert.deepEqual(
      snapshot.settledHistory.map((s) => s.task.response),
      [{ voiced: false, message: '\x01'.repeat(CARRIED), cut: true }],
    );
    assert.ok(JSON.stringify(exchanges).length < 7 * CARRIED, `${JSON.stringify(exchanges).length} bytes`);

    // The desktop page fetches the rest and shows the whole on request.
    const phoneExchanges = desktop.locator('#exchanges .exchange[data-from="phone"]');
    await phoneExchanges
      .first()
      .locator('.outcome', { hasText: /^Kyv answered the phone\.$/ })
      .waitFor({ timeout: 120000 });
    const answer = phoneExchanges.first().locator('.answer');
    const more = (CONTROLS - 20000).toLocaleString('en');
    await answer.locator('.text-more', { hasText: `${more} more characters` }).waitFor({ timeout: 10000 });
    await clickNow(desktop, '#exchanges .text-more button:has-text("Show all")');
    await answers(desktop, 'the desktop page showing the whole answer');
    assert.equal(
      await answer.evaluate(
        (p, length) =>
          p.textContent.replace(p.querySelector('.text-more').textContent, '') === '\x01'.repeat(length),
        CONTROLS,
      ),
      true,
    );

    // The desktop page still follows the phone: its next turn shows.
    client.send({ t: 'Submit', requestId: 'r2', text: 'and now?' });
    await phoneExchanges
      .nth(1)
      .locator('.outcome', { hasText: /^Kyv answered the phone\.$/ })
      .waitFor({ timeout: 60000 });
    assert.notEqual(await desktop.locator('#health').getAttribute('data-state'), 'disconnected');
    assert.deepEqual(problems, []);
  } finally {
    client?.close();
    await events?.stop();
    await desktopBrowser?.close();
    profile.remove();
    await stop();
  }
});
