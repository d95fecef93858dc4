// Clicks during a long answer to the phone: a real `kyv` whose fake model
// server streams a mebibyte of "A" to the phone's request (pieces of 4 KiB,
// one every 40 ms: some ten seconds), the phone page in headless Chromium
// at a phone's size, and Kyv's desktop page open in one browser, then in
// two. While the answer streams, each page is clicked again and again: the
// phone's Edit button (the home screen redrawn in edit mode and back) and
// the desktop page's text field. A click's latency is the time from the
// mouse press to the first animation frame after it, as the page's own
// thread gets to both; the floor is the same click on the same pages before
// the request, with nothing streaming. Beside it, what each page received
// over its WebSocket while the answer streamed (characters of its text
// frames, counted in the page: the browser's own watch of the frames, for
// the test tools, would copy each of them on the page's thread).
//
// Usage: node bench/phone_clicks.mjs <kyv> <folder of the fake executables> [rounds]
//   (the folder is <build>/tests/fakebin; rounds per set of pages, default 3)
// Pinned as the benchmarks are:
//   flock /tmp/bench.lock taskset -c 6,7 node bench/phone_clicks.mjs build/release/src/kyv build/asan/tests/fakebin
import { loadavg } from 'node:os';
import {
  callKyv,
  desktopPage,
  launchBrowser,
  startKyvWithModels,
  tempFolder,
  trustingBrowser,
  watchedPage,
  within,
} from '../tests/browser/kyv.mjs';

const [kyvBinary, fakeBinDir, roundsArg] = process.argv.slice(2);
if (!kyvBinary || !fakeBinDir) {
  console.error('usage: node bench/phone_clicks.mjs <kyv> <folder of the fake executables> [rounds]');
  process.exit(2);
}
const rounds = Number(roundsArg ?? 3);
const MEBIBYTE = 1024 * 1024;
const PIECE_PAUSE_MS = 40;
// The pause between one click's frame and the next click.
const CLICK_GAP_MS = 100;
const IDLE_CLICKS = 10;

const sorted = (values) => [...values].sort((a, b) => a - b);
const quantile = (values, q) => sorted(values)[Math.min(values.length - 1, Math.floor(values.length * q))];
const ms = (v) => `${Math.round(v)} ms`;

// What a page's WebSockets receive, counted in the page from its load on:
// the characters of their text frames, and the phone's request, running from
// its TaskCreated to its terminal event (read off each frame's head).
function countInPage() {
  const seen = { characters: 0, running: false, ended: 0 };
  globalThis.__kyvSeen = seen;
  const Native = globalThis.WebSocket;
  globalThis.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (message) => {
        const text = typeof message.data === 'string' ? message.data : '';
        seen.characters += text.length;
        const head = text.slice(0, 100);
        if (!head.startsWith('{"p":1,"t":"Event"')) return;
        if (head.includes('"kind":"TaskCreated"')) seen.running = true;
        else if (/"kind":"(RESPONDED|FAILED|CANCELLED)"/.test(head)) {
          seen.running = false;
          seen.ended += 1;
        }
      });
    }
  };
}
const seenIn = (page) => page.evaluate(() => ({ ...globalThis.__kyvSeen }));

// The centre of `selector` on `page`, taken while the page is idle.
async function centre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// One click at `at` on `page`: the time to the first animation frame after it.
async function clickOnce(page, at) {
  const start = performance.now();
  await page.mouse.click(at.x, at.y);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  return performance.now() - start;
}

// Clicks `at` on `page` until `done()`, or `count` times; the latencies.
async function clickWhile(page, at, done, count = Infinity) {
  const latencies = [];
  while (!done() && latencies.length < count) {
    latencies.push(await clickOnce(page, at));
    await new Promise((resolve) => setTimeout(resolve, CLICK_GAP_MS));
  }
  return latencies;
}

const { home, pageUrl, stop } = await startKyvWithModels(kyvBinary, fakeBinDir, 'kyv-phone-clicks-', [
  '--say-slow',
  String(MEBIBYTE),
  String(PIECE_PAUSE_MS),
  'qwen3:14b',
]);
const profiles = [tempFolder('kyv-clicks-desktop-one-'), tempFolder('kyv-clicks-desktop-two-')];
const desktops = [];
let phone;
try {
  // The phone, paired and on its home screen.
  const { uri } = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
  phone = await trustingBrowser(home.path, new URL(uri).hostname);
  const problems = [];
  const phonePage = await watchedPage(phone.browser, problems);
  await phonePage.addInitScript(countInPage);
  await phonePage.goto(uri);
  await phonePage.click('#connect');
  await phonePage.locator('#link-state', { hasText: /^paired$/ }).waitFor({ timeout: 60000 });
  await phonePage.reload();
  await phonePage.locator('#home-state', { hasText: /^connected$/ }).waitFor({ timeout: 60000 });
  const editAt = await centre(phonePage, '#edit');

  const desktopProblems = [];
  console.log(
    `load average ${loadavg()
      .map((l) => l.toFixed(2))
      .join(' ')}; a ${MEBIBYTE}-byte answer in pieces of 4096 every ${PIECE_PAUSE_MS} ms, ` +
      `${rounds} rounds per set of pages`,
  );
  for (const pages of [1, 2]) {
    while (desktops.length < pages) {
      const browser = await launchBrowser(profiles[desktops.length].path);
      const page = await desktopPage(browser, pageUrl, desktopProblems, (tab) =>
        tab.addInitScript(countInPage),
      );
      desktops.push({ browser, page, at: await centre(page, '#say-text') });
    }
    const targets = [
      { name: 'phone', page: phonePage, at: editAt },
      ...desktops.map((d, i) => ({ name: `desktop ${i + 1}`, ...d })),
    ];
    const clicked = Object.fromEntries(targets.map((t) => [t.name, { idle: [], busy: [], received: [] }]));
    for (let round = 0; round < rounds; round += 1) {
      const idle = await Promise.all(targets.map((t) => clickWhile(t.page, t.at, () => false, IDLE_CLICKS)));
      targets.forEach((t, i) => clicked[t.name].idle.push(...idle[i]));
      const before = await Promise.all(targets.map((t) => seenIn(t.page)));
      if (before[0].running) throw new Error('a request still runs');
      await phonePage.fill('#ask', `long please ${pages}.${round}`);
      await phonePage.click('#send');
      // The phone's request, read off the phone page while the clicks go on.
      let seen = before[0];
      const done = () => seen.ended > before[0].ended;
      const watch = within(
        (async () => {
          while (!done()) {
            await phonePage.waitForTimeout(50);
            seen = await seenIn(phonePage);
          }
        })(),
        'the answer to end',
        120000,
      );
      await within(
        (async () => {
          while (!seen.running && !done()) await phonePage.waitForTimeout(10);
        })(),
        'the request to start',
      );
      const busy = await Promise.all(targets.map((t) => clickWhile(t.page, t.at, done)));
      await watch;
      // What is still on its way arrives within the next second.
      await phonePage.waitForTimeout(1000);
      const after = await Promise.all(targets.map((t) => seenIn(t.page)));
      targets.forEach((t, i) => {
        clicked[t.name].busy.push(...busy[i]);
        clicked[t.name].received.push(after[i].characters - before[i].characters);
      });
      // The phone leaves edit mode if the clicks left it there.
      if ((await phonePage.locator('#edit').textContent()) === 'Done') await phonePage.click('#edit');
    }
    console.log(`\nphone and ${pages} desktop page(s):`);
    for (const [name, c] of Object.entries(clicked)) {
      console.log(
        `  ${name.padEnd(9)} idle median ${ms(quantile(c.idle, 0.5))}; during the answer ${c.busy.length} clicks, ` +
          `median ${ms(quantile(c.busy, 0.5))}, p90 ${ms(quantile(c.busy, 0.9))}, ` +
          `p99 ${ms(quantile(c.busy, 0.99))}, max ${ms(Math.max(...c.busy))}, ` +
          `${c.busy.filter((v) => v > 300).length} over 300 ms; ` +
          `received ${(quantile(c.received, 0.5) / 1e6).toFixed(2)} M characters per answer`,
      );
    }
  }
  if (problems.length + desktopProblems.length > 0)
    console.log('page errors:', JSON.stringify([...problems, ...desktopProblems]));
} finally {
  await phone?.close();
  await Promise.all(desktops.map((d) => d.browser.close()));
  for (const profile of profiles) profile.remove();
  await stop();
}
