// The phone page in a real browser: headless Debian Chromium loads the exact
// address `remote_open_pairing` gives from a real `kyv`'s ceremony server
// (the host name mapped to 127.0.0.1, Kyv's authority trusted through an NSS
// database in the browser's own HOME), pairs over the TLS WebSocket of the
// command port, and talks with Kyv, which answers the page itself; where the
// test needs frames Kyv never sends (hostile texts, stale versions) it sends
// them through `remote_send`, to the connection `kyv events` names.
//
// Run by ctest: node webclient.test.mjs <path of kyv> <folder of the fake executables>
// A screenshot of the paired home screen is kept in
// <build>/tests/browser-artifacts/webclient-home.png.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  artifactsFolder,
  callKyv,
  closedPort,
  followKyvEvents,
  startKyv,
  tempFolder,
  trustingBrowser as trustingKyvBrowser,
  watchedPage,
  within,
} from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);
const artifacts = artifactsFolder(fakeBinDir);

const home = tempFolder('kyv-webclient-');
let kyv;
let events;
let status;
let host;

// A browser whose HOME trusts Kyv's authority and resolves Kyv's host name
// to 127.0.0.1.
const trustingBrowser = (extra = {}) => trustingKyvBrowser(home.path, host, extra);

// The next page frame of type `t` as the desktop front end receives it.
async function nextFrame(t) {
  const event = await events.next(
    (e) => e.event === 'kyv://remote' && e.payload.kind === 'Frame' && JSON.parse(e.payload.text).t === t,
    `a ${t} frame from the page`,
  );
  return { conn: event.payload.conn, frame: JSON.parse(event.payload.text) };
}

const answer = (conn, frame) =>
  callKyv(kyvBinary, home.path, 'remote_send', { connId: conn, frame: JSON.stringify({ p: 1, ...frame }) });

// What the page says after each final refusal.
const UNAUTHORIZED = 'This device is no longer authorized. Re-pair from Kyv.';
const UNKNOWN_CODE =
  'Kyv does not know that pairing code. On the desktop press “Pair a device”, then re-scan the new QR.';
const TOO_LONG = 'Kyv takes at most 4000 characters at a time. Shorten the text and send it again.';
const USED = 'That pairing code was already used. Press “Pair a device” on the desktop for a fresh one.';
const EXPIRED =
  'That pairing code expired. On the desktop press “Pair a device” again, then re-scan the new QR. ' +
  'Your installed certificate is still trusted — you do not need to repeat the trust steps.';

// A page of `browser` that counts the WebSockets it opens and records every
// text its error lines show (they always show the same one).
async function observedPage(browser, problems) {
  const page = await watchedPage(browser, problems);
  // The page's timers run on a clock the test can move on.
  await page.clock.install();
  const observed = { page, sockets: 0 };
  page.on('websocket', () => {
    observed.sockets += 1;
  });
  await page.addInitScript(() => {
    globalThis.__shownErrors = [];
    new MutationObserver(() => {
      const text = document.getElementById('note')?.textContent ?? '';
      if (text !== '' && text !== globalThis.__shownErrors.at(-1)) globalThis.__shownErrors.push(text);
    }).observe(document, { childList: true, characterData: true, subtree: true });
  });
  observed.shown = () => page.evaluate(() => globalThis.__shownErrors);
  return observed;
}

before(async () => {
  kyv = startKyv(kyvBinary, home.path);
  await kyv.pageUrl;
  status = await callKyv(kyvBinary, home.path, 'remote_status');
  const { uri } = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
  host = new URL(uri).hostname;
  events = followKyvEvents(kyvBinary, home.path);
});

after(async () => {
  await events?.stop();
  kyv.child.kill('SIGTERM');
  const { code, signal } = await kyv.exited();
  home.remove();
  assert.equal(signal, null);
  assert.equal(code, 0);
});

test('pairing stores the device, drops the secret, and a reload authenticates onto the home screen', async () => {
  const { uri } = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
  const fragment = new URL(uri).hash;
  const { browser, close } = await trustingBrowser();
  const problems = [];
  const violations = [];
  try {
    const page = await watchedPage(browser, problems);
    await page.exposeFunction('reportViolation', (v) => violations.push(v));
    await page.addInitScript(() =>
      document.addEventListener('securitypolicyviolation', (e) =>
        globalThis.reportViolation(`${e.violatedDirective} ${e.blockedURI}`),
      ),
    );
    await page.goto(uri);
    assert.equal(await page.title(), 'Kyv');
    assert.equal(
      await page.locator('#fingerprint').textContent(),
      status.fingerprint.toUpperCase().match(/../g).join(':'),
    );
    assert.equal(await page.locator('#host-line').textContent(), `${host}:${status.ceremonyPort}`);

    await page.click('#connect');
    await page.locator('#link-state', { hasText: /^paired$/ }).waitFor();
    const resync = await nextFrame('Resync');
    assert.deepEqual(resync.frame, { p: 1, t: 'Resync', lastSeenVersion: 0 });
    assert.deepEqual(
      await page.locator('#steps li').evaluateAll((items) => items.map((i) => i.dataset.done)),
      ['false', 'true', 'true', 'true', 'true'],
    );

    // The address bar keeps the fingerprint and the port, not the secret.
    const kept = new URL(page.url());
    assert.equal(kept.pathname, '/pair');
    assert.equal(kept.hash, fragment.replace(/&s=[0-9a-f]{64}/, ''));
    const credential = JSON.parse(await page.evaluate(() => localStorage.getItem('kyv.device')));
    const devices = await callKyv(kyvBinary, home.path, 'remote_devices');
    assert.ok(
      devices.some((d) => d.deviceId === credential.deviceId && d.deviceName === 'iPhone' && !d.revoked),
      JSON.stringify(devices),
    );

    // Text from frames is shown as text: markup in a task stays inert.
    const hostile = '<img src=x onerror="globalThis.__injected=1">';
    const task = (rawInput, state, extra = {}) => ({ rawInput, state, createdAt: Date.now(), ...extra });
    await answer(resync.conn, {
      t: 'Snapshot',
      snapshot: {
        version: 5,
        request: { requestId: 'r2', settled: false, cancellable: true, task: task(hostile, 'EXECUTING') },
        lastSettled: null,
        settledHistory: [
          {
            requestId: 'r1',
            event: 'TaskCompleted',
            task: task('say hello', 'COMPLETED', { response: { voiced: `<b>${hostile}</b>`, message: 'm' } }),
          },
        ],
      },
    });
    await page.locator('#log li').nth(1).waitFor();
    assert.deepEqual(await page.locator('#log li').allTextContents(), [
      `working ${hostile}`,
      `TaskCompleted say hello<b>${hostile}</b>`,
    ]);
    assert.equal(await page.locator('#log img, #log b').count(), 0);

    // An event at the held version is stale; the next one is applied, and a
    // snapshot at the held version is applied too.
    const settledEvent = (version, requestId, rawInput) =>
      answer(resync.conn, {
        t: 'Event',
        version,
        event: { kind: 'TaskCompleted', requestId, task: task(rawInput, 'COMPLETED') },
      });
    await settledEvent(5, 'r8', 'stale');
    await settledEvent(6, 'r9', 'fresh');
    await page.locator('#log li', { hasText: 'fresh' }).waitFor();
    assert.deepEqual(await page.locator('#log li').allTextContents(), [
      'TaskCompleted fresh',
      `TaskCompleted say hello<b>${hostile}</b>`,
    ]);
    await answer(resync.conn, {
      t: 'Snapshot',
      snapshot: {
        version: 6,
        request: null,
        lastSettled: null,
        settledHistory: [{ requestId: 'r3', event: 'TaskFailed', task: task('after', 'FAILED') }],
      },
    });
    await page.locator('#log li', { hasText: 'after' }).waitFor();
    assert.deepEqual(await page.locator('#log li').allTextContents(), ['TaskFailed after']);
    assert.equal(await page.evaluate(() => globalThis.__injected), undefined);

    // A script the page did not bring is refused by its security policy.
    await page.evaluate(() => {
      const injected = document.createElement('script');
      injected.textContent = 'globalThis.__injected = 2;';
      document.body.append(injected);
    });
    await within(
      (async () => {
        while (violations.length === 0) await page.waitForTimeout(50);
      })(),
      'the refused script to be reported',
    );
    assert.equal(await page.evaluate(() => globalThis.__injected), undefined);
    assert.match(violations[0], /^script-src/);

    // A reload authenticates with the stored device and opens the home screen.
    await page.reload();
    await page.locator('#home-state', { hasText: /^connected$/ }).waitFor();
    const again = await nextFrame('Resync');
    assert.deepEqual(again.frame, { p: 1, t: 'Resync', lastSeenVersion: 0 });
    await answer(again.conn, {
      t: 'Snapshot',
      snapshot: {
        version: 7,
        request: null,
        lastSettled: null,
        settledHistory: [
          {
            requestId: 'r4',
            event: 'TaskCompleted',
            task: task('what is on today?', 'RESPONDED', {
              response: { voiced: `Nothing until noon. ${hostile}` },
            }),
          },
        ],
      },
    });
    const console_ = page.locator('.widget[data-type="kyv.console"]');
    await console_.locator('.w-said').waitFor();
    assert.match(
      await console_.textContent(),
      /^ConsoleSAIDwhat is on today\?\d\d:\d\dNothing until noon\. <img/,
    );
    assert.equal(await page.locator('#setup').isHidden(), true);
    assert.equal(new URL(page.url()).hash.includes('s='), false);

    // The default layout shows the desktop-only cards in their places.
    for (const [type, name] of [
      ['kyv.briefing', 'Briefing'],
      ['kyv.readiness', 'Readiness'],
      ['kyv.reminders', 'Upcoming'],
      ['kyv.recall', 'What Kyv Knows'],
      ['kyv.remote', 'Connection'],
    ]) {
      assert.equal(
        await page.locator(`.widget[data-type="${type}"]`).textContent(),
        `Unavailable“${name}” is a desktop widget. It has nothing to show on a phone.`,
      );
    }
    assert.equal(
      await page.locator('.widget[data-type="kyv.status"]').textContent(),
      'K Y VIDLE1 turns seen',
    );
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'webclient-home.png') });

    // In edit mode a drag three cells down and back is one undo step.
    const places = () =>
      page
        .locator('.widget')
        .evaluateAll((ws) => ws.map((w) => `${w.dataset.id} ${w.style.gridColumn} ${w.style.gridRow}`));
    const start = await places();
    await page.click('#edit');
    const statusWidget = page.locator('.widget[data-type="kyv.status"]');
    await statusWidget.scrollIntoViewIfNeeded();
    const box = await statusWidget.boundingBox();
    await page.mouse.move(box.x + 40, box.y + 30);
    await page.mouse.down();
    for (const dy of [10, 90, 170, 260]) await page.mouse.move(box.x + 40, box.y + 30 + dy);
    await within(
      (async () => {
        while (JSON.stringify(await places()) === JSON.stringify(start)) await page.waitForTimeout(50);
      })(),
      'the dragged widget to move',
      5000,
    );
    for (const dy of [170, 90, 10, 0]) await page.mouse.move(box.x + 40, box.y + 30 + dy);
    await page.mouse.up();
    await page.locator('#tool-undo').click();
    await within(
      (async () => {
        while (JSON.stringify(await places()) !== JSON.stringify(start)) await page.waitForTimeout(50);
      })(),
      'the layout to come back after one undo',
      5000,
    );
    await page.locator('#tool-undo').click();
    assert.equal(await page.locator('#note').textContent(), 'Nothing to undo.');
    await page.click('#tool-done');

    // A notes widget added in edit mode keeps what is typed across the
    // once-a-second refresh and across a reload.
    await page.click('#edit');
    await page.click('#tool-add');
    await page.fill('#sheet input[type="search"]', 'notes');
    await page.click('#sheet .result[data-type="util.notes"]');
    await page.click('#tool-done');
    const notes = page.locator('.widget[data-type="util.notes"] textarea');
    await notes.scrollIntoViewIfNeeded();
    await notes.click();
    await notes.pressSequentially('milk, eggs');
    await page.waitForTimeout(1300);
    await notes.pressSequentially(', bread');
    assert.equal(await notes.inputValue(), 'milk, eggs, bread');
    // The layout is saved shortly after the last change: reload once it is.
    await page.waitForFunction(() =>
      (localStorage.getItem('kyv.environment.v1') ?? '').includes('milk, eggs, bread'),
    );
    await page.reload();
    await page.locator('#home-state', { hasText: /^connected$/ }).waitFor();
    assert.equal(
      await page.locator('.widget[data-type="util.notes"] textarea').inputValue(),
      'milk, eggs, bread',
    );

    // A Send goes out trimmed and clears the composer; Kyv, which cannot
    // think here (no model server), ends the request saying why.
    await page.fill('#ask', '  what time is it?  ');
    await page.press('#ask', 'Enter');
    const submit = await nextFrame('Submit');
    assert.match(submit.frame.requestId, /^[0-9a-f-]{36}$/);
    assert.deepEqual(
      { ...submit.frame, requestId: 'r' },
      { p: 1, t: 'Submit', requestId: 'r', text: 'what time is it?' },
    );
    assert.equal(await page.locator('#ask').inputValue(), '');
    await page
      .locator('#log li')
      .filter({ hasText: /^FAILED what time is it\?Kyv cannot think yet: its model server is / })
      .waitFor({ state: 'attached' });
    await page.locator('#send:enabled').waitFor();

    // A text longer than a turn takes is refused, and the page says so.
    await page.fill('#ask', 'é'.repeat(4001));
    await page.click('#send');
    await page.locator('#note', { hasText: TOO_LONG }).waitFor();

    // Revoked, the device is cut off at once: Send comes back and the
    // credential goes.
    await callKyv(kyvBinary, home.path, 'remote_revoke', { deviceId: credential.deviceId });
    await page
      .locator('#note', { hasText: 'This device is no longer authorized. Re-pair from Kyv.' })
      .waitFor();
    await page.locator('#send:enabled').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('kyv.device')), null);

    // The one console error is the browser's report of the refused script.
    const refusal = (text) =>
      text.startsWith('Executing inline script violates the following Content Security Policy');
    assert.equal(problems.filter(refusal).length, 1);
    assert.deepEqual(
      problems.filter((text) => !refusal(text)),
      [],
    );
    assert.deepEqual(violations.slice(1), []);
  } finally {
    await close();
  }
});

test('the fingerprint comes from the fragment, and a link without a port opens no socket', async () => {
  const { browser, close } = await trustingBrowser();
  const problems = [];
  try {
    const page = await watchedPage(browser, problems);
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    await page.goto(`https://${host}:${status.ceremonyPort}/pair#fp=ab&s=x=y`);
    assert.equal(await page.locator('#fingerprint').textContent(), 'AB');
    assert.equal(await page.evaluate(() => '__KYV_REMOTE__' in globalThis || 'KyvEnv' in globalThis), false);

    await page.click('#connect');
    assert.equal(
      await page.locator('#link-error').textContent(),
      'This link is missing the connection port — re-scan the QR.',
    );
    await page.waitForTimeout(300);
    assert.deepEqual(sockets, []);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test('reconnects back off 1, 2, 4, 8, 15 and 15 seconds; a refused device hands over to a new secret', async () => {
  const port = await closedPort();
  const { browser, close } = await trustingBrowser();
  try {
    const page = browser.pages()[0] ?? (await browser.newPage());
    // The page's clock stands still but for runFor: a clock that also flowed
    // with real time could bring an attempt before its delay on a slow machine.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
    await page.addInitScript(() => {
      if (!localStorage.getItem('kyv.device')) {
        localStorage.setItem(
          'kyv.device',
          JSON.stringify({ deviceId: 'd'.repeat(64), token: 't'.repeat(64) }),
        );
      }
    });
    let attempts = 0;
    page.on('websocket', () => {
      attempts += 1;
    });
    const retrying = (ms) =>
      page.locator(`#link-state[data-retry-ms="${ms}"]`).waitFor({ state: 'attached' });
    // Waits `ms` on the page's clock in two steps: nothing may connect before
    // the last millisecond, and one attempt must start at it.
    const oneAttemptAfter = async (ms) => {
      const before = attempts;
      await page.clock.runFor(ms - 1);
      assert.equal(attempts, before, `an attempt came before ${ms} ms`);
      await page.clock.runFor(1);
      await within(
        (async () => {
          while (attempts === before) await page.waitForTimeout(20);
        })(),
        `a reconnect after ${ms} ms`,
      );
    };

    await page.goto(`https://${host}:${status.ceremonyPort}/pair#p=${port}`);
    for (const ms of [1000, 2000, 4000, 8000, 15000, 15000]) {
      await retrying(ms);
      await oneAttemptAfter(ms);
    }

    // A fragment with a secret connects at once. On the real command port the
    // made-up device is refused, so the page forgets it and pairs with the
    // secret, which Kyv does not know either: that refusal is final.
    const before = attempts;
    await page.evaluate((p) => {
      location.hash = `#s=${'0'.repeat(64)}&p=${p}`;
    }, status.port);
    await page.locator('#note', { hasText: UNKNOWN_CODE }).waitFor();
    assert.equal(attempts - before, 2);
    assert.equal(await page.evaluate(() => localStorage.getItem('kyv.device')), null);
    assert.equal(new URL(page.url()).hash, `#p=${status.port}`);
    assert.equal(await page.locator('#link-state').getAttribute('data-retry-ms'), null);
  } finally {
    await close();
  }
});

test('a layout from a newer build falls back to the default, whose favourites ask before they send', async () => {
  const { browser, close } = await trustingBrowser();
  const problems = [];
  try {
    const page = await watchedPage(browser, problems);
    await page.addInitScript(() => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('kyv.device', JSON.stringify({ deviceId: 'd'.repeat(64), token: 't'.repeat(64) }));
      localStorage.setItem(
        'kyv.environment.v1',
        JSON.stringify({ format: 'kyv.environment', schemaVersion: 2, pages: [] }),
      );
    });
    // No port in the link: the page stays offline and opens no socket.
    await page.goto(`https://${host}:${status.ceremonyPort}/pair#fp=ab`);
    assert.equal(
      await page.locator('#note').textContent(),
      'That layout was written by a newer build of Kyv (schema 2; this build reads 1). ' +
        'Importing it would silently drop whatever this build cannot represent.',
    );
    const favourites = page.locator('.widget[data-id="w-home-quick"]');
    assert.equal(await favourites.textContent(), 'Ask KyvWhat can you do?What are you working on?');

    // Confirm on: the first press arms the button, the second submits.
    const first = favourites.locator('button').first();
    await first.click();
    assert.equal(await first.textContent(), 'Send it?');
    await first.click();
    assert.equal(await page.locator('#note').textContent(), 'Not connected.');
    assert.equal(await first.textContent(), 'What can you do?');

    // Confirm off (through the widget's settings sheet): one press submits.
    await page.click('#edit');
    await favourites.locator('.w-settings').click();
    assert.equal(await page.locator('#sheet-title').textContent(), 'Favourites');
    const askFirst = page.locator('#sheet .field', { hasText: 'Ask me first' }).locator('button');
    assert.equal(await askFirst.textContent(), 'ON');
    await askFirst.click();
    assert.equal(await askFirst.textContent(), 'OFF');
    await page.click('#sheet-close');
    await page.click('#tool-done');
    await page.evaluate(() => {
      document.getElementById('note').textContent = '';
    });
    await favourites.locator('button').nth(1).click();
    assert.equal(await page.locator('#note').textContent(), 'Not connected.');
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test('a stored wallpaper is drawn behind the home screen', async () => {
  const { browser, close } = await trustingBrowser();
  const problems = [];
  try {
    const page = await watchedPage(browser, problems);
    const wallpaper = 'data:image/png;base64,iVBORw0KGgo=';
    await page.addInitScript((data) => {
      localStorage.setItem('kyv.device', JSON.stringify({ deviceId: 'd'.repeat(64), token: 't'.repeat(64) }));
      localStorage.setItem(
        'kyv.environment.v1',
        JSON.stringify({
          format: 'kyv.environment',
          schemaVersion: 1,
          pages: [{ id: 'p', name: 'ONE' }],
          widgets: [],
          activePageId: 'p',
          background: { kind: 'image', data, fit: 'tile', overlay: 0.5 },
        }),
      );
    }, wallpaper);
    await page.goto(`https://${host}:${status.ceremonyPort}/pair#fp=ab`);
    const backdrop = await page.locator('#backdrop').evaluate((b) => ({
      image: b.style.backgroundImage,
      repeat: b.style.backgroundRepeat,
      scrim: document.getElementById('scrim').style.opacity,
    }));
    assert.deepEqual(backdrop, { image: `url("${wallpaper}")`, repeat: 'repeat', scrim: '0.5' });
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test('a final refusal ends the knocking: one message, and no socket or rejection for 30 s', async () => {
  const revoked = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
  const expired = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
  execFileSync('sqlite3', [
    '-cmd',
    '.timeout 5000',
    path.join(home.path, '.local/share/com.vemar.kyv-agent/kyv.db'),
    `UPDATE remote_pairings SET expires_at = ${Date.now() - 60000} WHERE expires_at = ${expired.expiresAtMs}`,
  ]);
  const browsers = await Promise.all([1, 2, 3, 4].map(() => trustingBrowser()));
  const problems = [];
  try {
    const [device, used, late, unknown] = await Promise.all(
      browsers.map(({ browser }) => observedPage(browser, problems)),
    );

    // A phone that paired, then was revoked, is refused when it comes back.
    await device.page.goto(revoked.uri);
    await device.page.click('#connect');
    await device.page.locator('#link-state', { hasText: /^paired$/ }).waitFor();
    await nextFrame('Resync');
    const { deviceId } = JSON.parse(await device.page.evaluate(() => localStorage.getItem('kyv.device')));
    // The page is away while the device is revoked, so that it learns of it
    // when it comes back: on its open socket the refusal would race the return.
    const pairedUrl = device.page.url();
    await device.page.goto('about:blank');
    assert.equal(await callKyv(kyvBinary, home.path, 'remote_revoke', { deviceId }), true);
    const rejections = (await callKyv(kyvBinary, home.path, 'remote_status')).rejections;
    device.sockets = 0;
    await device.page.goto(pairedUrl);

    // The same secret again, an expired one, and one Kyv never issued.
    const secretless = `https://${host}:${status.ceremonyPort}/pair#fp=${status.fingerprint}&p=${status.port}`;
    const cases = [
      { who: 'the revoked device', on: device, text: UNAUTHORIZED },
      { who: 'a used secret', on: used, url: revoked.uri, text: USED },
      { who: 'an expired secret', on: late, url: expired.uri, text: EXPIRED },
      { who: 'an unknown secret', on: unknown, url: `${secretless}&s=${'5'.repeat(64)}`, text: UNKNOWN_CODE },
    ];
    await Promise.all(
      cases.map(async ({ on, url, text }) => {
        if (url) {
          await on.page.goto(url);
          await on.page.click('#connect');
        }
        await on.page.locator('#note', { hasText: text }).waitFor({ state: 'attached' });
      }),
    );

    // The expired secret's message is on the phone's screen, not below it.
    const box = await late.page.locator('#link-error').boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 844, JSON.stringify(box));

    assert.equal((await callKyv(kyvBinary, home.path, 'remote_status')).rejections, rejections + 4);
    // Thirty seconds on each page's clock: every back-off a page could still
    // hold has come due by then.
    await Promise.all(cases.map(({ on }) => on.page.clock.runFor(30000)));
    assert.equal((await callKyv(kyvBinary, home.path, 'remote_status')).rejections, rejections + 4);
    for (const { who, on, text } of cases) {
      assert.equal(on.sockets, 1, who);
      assert.deepEqual(await on.shown(), [text], who);
      assert.equal(await on.page.locator('#link-state').textContent(), 'offline', who);
      assert.equal(new URL(on.page.url()).hash.includes('s='), false, who);
    }
    assert.equal(await device.page.evaluate(() => localStorage.getItem('kyv.device')), null);
    assert.deepEqual(problems, []);
  } finally {
    await Promise.all(browsers.map(({ close }) => close()));
  }
});

test('a page going away closes its socket with a code a script may give, and Kyv hears the close', async () => {
  const { uri } = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
  const { browser, close } = await trustingBrowser();
  const problems = [];
  try {
    const page = await watchedPage(browser, problems);
    await page.goto(uri);
    await page.click('#connect');
    await page.locator('#link-state', { hasText: /^paired$/ }).waitFor();
    const { deviceId } = JSON.parse(await page.evaluate(() => localStorage.getItem('kyv.device')));
    const { payload } = await events.next(
      (e) => e.event === 'kyv://remote' && e.payload.kind === 'Connected' && e.payload.deviceId === deviceId,
      'Kyv to hear the page connect',
    );

    // The page hears that it is going away, as on a navigation, but stays:
    // what Kyv hears next is the page's own close. (An error thrown while a
    // page really unloads is not reported to the test.)
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    await events.next(
      (e) =>
        e.event === 'kyv://remote' && e.payload.kind === 'Disconnected' && e.payload.conn === payload.conn,
      'Kyv to hear the page close its socket',
    );
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
