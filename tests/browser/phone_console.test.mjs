// Talking to Kyv from a phone, in two real browsers at once: Kyv's desktop
// page open in one headless Debian Chromium (two tabs of it), and the phone
// page in another at 390×844, paired through the real ceremony with a real
// `kyv` whose model server is the fake one. The desktop page answers the
// phone's frames: the answer reaches the phone's console and request log, a
// second Send while Kyv works is told it is busy, Cancel current ends the turn
// as CANCELLED, and the desktop page shows the phone's exchange. One tab
// answers while both are open, the other once the first is closed; with no
// desktop page open the phone says so 5 s after its Send.
//
// Run by ctest: node phone_console.test.mjs <path of kyv> <folder of the fake executables>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  callKyv,
  desktopPage,
  launchBrowser,
  startKyv,
  startModelServer,
  tempFolder,
  trustingBrowser,
  watchedPage,
  within,
} from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);

const BUSY = 'Kyv is already working on something.';
const NO_DESKTOP =
  "Kyv's desktop page is not open, and it is what answers this phone. " +
  'On the desktop, run kyv page and open the address it prints.';
const ANSWER = 'Hello from the fake model.';

// The client of the desktop browser that holds the phone's lock, or null. The
// browser answers for all its pages, and may still name a page just closed.
const lockHolder = (page) =>
  page.evaluate(
    async () => (await navigator.locks.query()).held.find((l) => l.name === 'kyv.phone')?.clientId ?? null,
  );

// Waits until a client other than `before` holds the lock, and names it.
async function lockTaken(page, before, what) {
  let holder = null;
  await within(
    (async () => {
      while ((holder = await lockHolder(page)) === null || holder === before) await page.waitForTimeout(50);
    })(),
    what,
  );
  return holder;
}

// The phone's frames in both directions, parsed, in the order they passed.
function recordFrames(page) {
  const frames = [];
  page.on('websocket', (ws) => {
    ws.on('framesent', ({ payload }) => frames.push({ to: 'desktop', ...JSON.parse(payload) }));
    ws.on('framereceived', ({ payload }) => frames.push({ to: 'phone', ...JSON.parse(payload) }));
  });
  return frames;
}

test('a paired phone talks to Kyv through the desktop page', async () => {
  const home = tempFolder('kyv-phone-console-');
  const profile = tempFolder('kyv-desktop-profile-');
  const models = startModelServer(fakeBinDir, ['--say-held', 'qwen3:14b']);
  const kyv = startKyv(kyvBinary, home.path);
  let desktop;
  let phone;
  try {
    const pageUrl = await kyv.pageUrl;
    await callKyv(kyvBinary, home.path, 'settings_set', {
      key: 'runtime.endpoint',
      value: await models.endpoint,
    });

    // Two tabs of the desktop page; the first opened holds the lock.
    desktop = await launchBrowser(profile.path);
    const desktopProblems = [];
    const first = await desktopPage(desktop, pageUrl, desktopProblems);
    const firstHolder = await lockTaken(first, null, 'the first desktop page to take the lock');
    const second = await desktopPage(desktop, pageUrl, desktopProblems);

    // The phone pairs through the ceremony; the setup view then says so.
    const { uri } = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
    phone = await trustingBrowser(home.path, new URL(uri).hostname);
    const problems = [];
    const page = await watchedPage(phone.browser, problems);
    await page.clock.install();
    const frames = recordFrames(page);
    await page.goto(uri);
    assert.match(await page.locator('#trust-warning').textContent(), /^This page is not authenticated yet\./);
    await page.click('#connect');
    await page.locator('#link-state', { hasText: /^paired$/ }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#trust-warning').textContent(), 'This page is paired with Kyv.');
    await within(
      (async () => {
        while (!frames.some((f) => f.t === 'Snapshot')) await page.waitForTimeout(50);
      })(),
      'the snapshot for the Resync',
    );
    await page.reload();
    await page.locator('#home-state', { hasText: /^connected$/ }).waitFor({ timeout: 60000 });

    const log = page.locator('#log li');
    const console_ = page.locator('.widget[data-type="kyv.console"]');
    const send = async (text) => {
      await page.fill('#ask', text);
      await page.click('#send');
    };

    // The first turn is held by the model server after its first piece.
    await send('first');
    await log.filter({ hasText: 'working firstStill' }).waitFor({ state: 'attached', timeout: 60000 });
    await send('second');
    await page.locator('#note', { hasText: BUSY }).waitFor({ timeout: 60000 });
    await page.click('#cancel');
    await log.filter({ hasText: 'CANCELLED first' }).waitFor({ state: 'attached', timeout: 60000 });
    const stopped = first.locator('#exchanges .exchange[data-from="phone"]').first();
    await stopped.locator('.outcome', { hasText: 'Stopped.' }).waitFor({ timeout: 60000 });
    assert.equal(await stopped.locator('.said').textContent(), 'first');
    models.release();

    // The next turn is answered in full.
    const before = frames.length;
    await send('hello');
    await console_.locator('.w-said', { hasText: ANSWER }).waitFor({ timeout: 60000 });
    assert.deepEqual(await log.allTextContents(), [`RESPONDED hello${ANSWER}`, 'CANCELLED firstStill']);
    assert.equal(await page.locator('#send').isDisabled(), false);

    // Its frames: the Submit, the Ack, then events one version apart.
    const turn = frames.slice(before);
    assert.deepEqual(turn.slice(0, 2), [
      { to: 'desktop', p: 1, t: 'Submit', requestId: turn[0].requestId, text: 'hello' },
      { to: 'phone', p: 1, t: 'Ack', accepted: true },
    ]);
    const events = turn.slice(2);
    assert.ok(
      events.every((f) => f.to === 'phone' && f.t === 'Event'),
      JSON.stringify(events),
    );
    const kinds = events.map((f) => f.event.kind);
    assert.deepEqual([kinds[0], kinds.at(-1)], ['TaskCreated', 'RESPONDED']);
    assert.ok(kinds.slice(1, -1).every((k) => k === 'TaskWorking') && kinds.length >= 3, kinds.join(' '));
    for (const [i, f] of events.entries()) {
      assert.equal(f.version, events[0].version + i);
      assert.equal(f.event.requestId, turn[0].requestId);
    }
    const { task } = events.at(-1).event;
    assert.deepEqual(
      { ...task, createdAt: 0 },
      { rawInput: 'hello', state: 'RESPONDED', response: { voiced: false, message: ANSWER }, createdAt: 0 },
    );
    assert.equal(events[1].event.task.state, 'EXECUTING');

    // The first tab showed both phone turns; the second answered nothing.
    const phoneSaid = (p) => p.locator('#exchanges .exchange[data-from="phone"] .said').allTextContents();
    assert.deepEqual(await phoneSaid(first), ['first', 'hello']);
    assert.deepEqual(await phoneSaid(second), []);
    const answered = first.locator('#exchanges .exchange[data-from="phone"]').nth(1);
    assert.equal(await answered.locator('.answer').textContent(), ANSWER);
    assert.equal(frames.filter((f) => f.t === 'Ack').length, frames.filter((f) => f.t === 'Submit').length);

    // With the first tab closed the second answers, after telling the phone
    // to take its state whatever its version.
    await first.close();
    await lockTaken(second, firstHolder, 'the second desktop page to take the lock');
    await send('again');
    await console_.locator('.w-row', { hasText: 'again' }).waitFor({ timeout: 60000 });
    await log.filter({ hasText: `RESPONDED again${ANSWER}` }).waitFor({ state: 'attached', timeout: 60000 });
    assert.deepEqual(await phoneSaid(second), ['again']);
    assert.ok(frames.some((f) => f.t === 'Error' && f.code === 'ResyncRequired'));

    // With no desktop page open, the phone says so 5 s after its Send and
    // gives Send back.
    await second.close();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await send('anyone?');
    assert.equal(await page.locator('#send').isDisabled(), true);
    await page.clock.runFor(4999);
    assert.notEqual(await page.locator('#note').textContent(), NO_DESKTOP);
    await page.clock.runFor(1);
    await page.locator('#note', { hasText: NO_DESKTOP }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator('#send').isDisabled(), false);

    assert.deepEqual(problems, []);
    assert.deepEqual(desktopProblems, []);
  } finally {
    await phone?.close();
    await desktop?.close();
    kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    await models.stop();
    home.remove();
    profile.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
});
