// Talking to Kyv from a phone, in real browsers: the phone page at 390×844,
// paired through the real ceremony with a real `kyv` whose model server is
// the fake one, and Kyv's desktop page open in two browsers of their own
// (separate profiles). Kyv answers the phone itself: one Send is one turn
// (one accepted Ack, the model asked once) that both desktop pages show as
// the phone's; a desktop page reloaded mid-turn shows the running turn and
// changes nothing for the phone; a second Send while Kyv works is told it is
// busy, and Cancel current ends the turn as CANCELLED. A Kyv that does not
// answer at all is told after 5 s, and one stopped while it works on a
// request within seconds; a phone revoked while its request runs is cut off
// at once: the request is shown as ended, with the reason, and nothing more
// of it reaches the phone.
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
const NO_ANSWER =
  'Kyv did not answer within 5 seconds. It may be stuck: try again, and if it stays silent, ' +
  'restart Kyv on the desktop.';
const UNAUTHORIZED = 'This device is no longer authorized. Re-pair from Kyv.';
const STUCK =
  'Kyv has stopped answering while it works on your request: it may be stuck or paused on the ' +
  'desktop. It carries on if it comes back.';
const REVOKED = 'This phone was revoked on the desktop, so Kyv stopped the request.';
// What the fake model server's held replies say in full.
const ANSWER = 'Still thinking.';

// The phone's frames in both directions, parsed, in the order they passed.
function recordFrames(page) {
  const frames = [];
  page.on('websocket', (ws) => {
    ws.on('framesent', ({ payload }) => frames.push({ to: 'kyv', ...JSON.parse(payload) }));
    ws.on('framereceived', ({ payload }) => frames.push({ to: 'phone', ...JSON.parse(payload) }));
  });
  return frames;
}

test('Kyv answers a paired phone once, whatever desktop pages are open', async () => {
  const home = tempFolder('kyv-phone-console-');
  const profiles = [tempFolder('kyv-desktop-one-'), tempFolder('kyv-desktop-two-')];
  const models = startModelServer(fakeBinDir, ['--say-held', 'qwen3:14b']);
  const kyv = startKyv(kyvBinary, home.path);
  const desktops = [];
  let phone;
  try {
    const pageUrl = await kyv.pageUrl;
    await callKyv(kyvBinary, home.path, 'settings_set', {
      key: 'runtime.endpoint',
      value: await models.endpoint,
    });

    // The desktop page in two browsers.
    const desktopProblems = [];
    for (const profile of profiles) desktops.push(await launchBrowser(profile.path));
    const [one, two] = await Promise.all(
      desktops.map((browser) => desktopPage(browser, pageUrl, desktopProblems)),
    );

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
    const phoneExchanges = (desktop) => desktop.locator('#exchanges .exchange[data-from="phone"]');

    // The first turn is held by the model server after its first piece; both
    // desktop pages show it running.
    await send('first');
    await log.filter({ hasText: 'working firstStill' }).waitFor({ state: 'attached', timeout: 60000 });
    for (const desktop of [one, two]) {
      await phoneExchanges(desktop)
        .filter({ has: desktop.locator('.answer', { hasText: /^Still$/ }) })
        .waitFor({ timeout: 60000 });
    }

    // A desktop page reloaded mid-turn shows the running turn, and the
    // phone hears nothing of it (but Kyv's signs of life).
    const heard = frames.length;
    await one.reload();
    await one.locator('#say-send:enabled').waitFor({ timeout: 60000 });
    const running = phoneExchanges(one);
    await running.locator('.answer', { hasText: /^Still$/ }).waitFor({ timeout: 60000 });
    assert.equal(await running.count(), 1);
    assert.equal(await running.locator('.said').textContent(), 'first');
    assert.equal(await running.getAttribute('data-state'), 'speaking');
    assert.deepEqual(
      frames.slice(heard).filter((f) => f.t !== 'Alive'),
      [],
    );
    assert.deepEqual(await log.allTextContents(), ['working firstStill']);

    await send('second');
    await page.locator('#note', { hasText: BUSY }).waitFor({ timeout: 60000 });
    await page.click('#cancel');
    await log.filter({ hasText: 'CANCELLED firstStill' }).waitFor({ state: 'attached', timeout: 60000 });
    for (const desktop of [one, two]) {
      await phoneExchanges(desktop).locator('.outcome', { hasText: 'Stopped.' }).waitFor({ timeout: 60000 });
    }
    // The cancelled reply, then the next one, go on at the model server.
    models.release();
    models.release();

    // The next turn is answered in full.
    const before = frames.length;
    await send('hello');
    await console_.locator('.w-said', { hasText: ANSWER }).waitFor({ timeout: 60000 });
    assert.deepEqual(await log.allTextContents(), [`RESPONDED hello${ANSWER}`, 'CANCELLED firstStill']);
    assert.equal(await page.locator('#send').isDisabled(), false);

    // Its frames: the Submit, the Ack, then events one version apart (and
    // signs of life, should the turn take a while).
    const turn = frames.slice(before).filter((f) => f.t !== 'Alive');
    assert.deepEqual(turn.slice(0, 2), [
      { to: 'kyv', p: 1, t: 'Submit', requestId: turn[0].requestId, text: 'hello' },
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

    // One Send, one turn: one accepted Ack and one generation each, and both
    // desktop pages show both of the phone's turns.
    const accepted = frames.filter((f) => f.t === 'Ack' && f.accepted === true);
    assert.equal(accepted.length, 2);
    assert.equal(await models.generations(), 2);
    for (const desktop of [one, two]) {
      await phoneExchanges(desktop).nth(1).locator('.outcome').filter({ hasText: /./ }).waitFor();
      assert.deepEqual(await phoneExchanges(desktop).locator('.said').allTextContents(), ['first', 'hello']);
      assert.deepEqual(await phoneExchanges(desktop).locator('.answer').allTextContents(), ['Still', ANSWER]);
      assert.deepEqual(await phoneExchanges(desktop).locator('.outcome').allTextContents(), [
        'Stopped.',
        'Kyv answered the phone.',
      ]);
    }

    // A Kyv that does not answer at all (stopped) is told 5 s after the
    // Send, and Send comes back; once it runs again it answers.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    process.kill(kyv.child.pid, 'SIGSTOP');
    try {
      await send('anyone?');
      assert.equal(await page.locator('#send').isDisabled(), true);
      await page.clock.runFor(4999);
      assert.notEqual(await page.locator('#note').textContent(), NO_ANSWER);
      await page.clock.runFor(1);
      await page.locator('#note', { hasText: NO_ANSWER }).waitFor({ timeout: 10000 });
      assert.equal(await page.locator('#send').isDisabled(), false);
    } finally {
      process.kill(kyv.child.pid, 'SIGCONT');
    }
    await page.clock.resume();
    models.release();
    await log
      .filter({ hasText: `RESPONDED anyone?${ANSWER}` })
      .waitFor({ state: 'attached', timeout: 60000 });
    assert.equal(await page.locator('#note').textContent(), '');

    // A Kyv stopped while it works on a request (it says it still works at
    // least every 2 s): the phone says so within 10 s, Cancel still at
    // hand, and takes it back once Kyv is heard again.
    await send('stuck?');
    await log.filter({ hasText: 'working stuck?Still' }).waitFor({ state: 'attached', timeout: 60000 });
    process.kill(kyv.child.pid, 'SIGSTOP');
    try {
      await page.locator('#note', { hasText: STUCK }).waitFor({ timeout: 10000 });
      assert.equal(await page.locator('#cancel').isDisabled(), false);
    } finally {
      process.kill(kyv.child.pid, 'SIGCONT');
    }
    await within(
      (async () => {
        while ((await page.locator('#note').textContent()) !== '') await page.waitForTimeout(50);
      })(),
      'the note to be taken back',
    );
    models.release();
    await log.filter({ hasText: `RESPONDED stuck?${ANSWER}` }).waitFor({ state: 'attached', timeout: 60000 });

    // A phone revoked while its request runs is cut off at once: the model
    // going on changes nothing for it, the request is shown ended with the
    // reason, and the desktop pages show why Kyv stopped it.
    await send('last');
    await log.filter({ hasText: 'working lastStill' }).waitFor({ state: 'attached', timeout: 60000 });
    const { deviceId } = JSON.parse(await page.evaluate(() => localStorage.getItem('kyv.device')));
    const revokedAt = frames.length;
    assert.equal(await callKyv(kyvBinary, home.path, 'remote_revoke', { deviceId }), true);
    models.release();
    await log
      .first()
      .filter({ hasText: `FAILED last${UNAUTHORIZED}` })
      .waitFor({ state: 'attached', timeout: 60000 });
    assert.equal((await log.allTextContents())[0], `FAILED last${UNAUTHORIZED}`);
    for (const desktop of [one, two]) {
      await phoneExchanges(desktop)
        .last()
        .locator('.outcome', { hasText: REVOKED })
        .waitFor({ timeout: 60000 });
    }
    assert.deepEqual(
      frames.slice(revokedAt).filter((f) => f.t !== 'Alive'),
      [{ to: 'phone', p: 1, t: 'Error', code: 'Revoked' }],
    );

    assert.deepEqual(problems, []);
    assert.deepEqual(desktopProblems, []);
  } finally {
    await phone?.close();
    await Promise.all(desktops.map((browser) => browser.close()));
    kyv.child.kill('SIGCONT');
    kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    await models.stop();
    home.remove();
    for (const profile of profiles) profile.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
});
