// Texts of a mebibyte without a space, in real browsers, with a real `kyv`
// and Kyv's desktop page open: a web client sends one in a Submit (Kyv
// refuses it as longer than a turn takes, and the desktop page hears the
// whole frame); the phone page refuses one pasted into its composer at once;
// then the phone asks for an answer that the fake model server gives as a
// mebibyte of "A". Both pages keep answering clicks throughout; each shows
// the answer cut, and shows and copies the whole on request. While it runs,
// neither page is sent more than its beginning; the phone, reloaded, has it
// cut and fetches the rest when asked to show it whole. After an answer of
// 9 MiB, more than a snapshot could hold twice, a reloaded phone page stays
// connected and shows it.
//
// Run by ctest: node phone_long_text.test.mjs <path of kyv> <folder of the fake executables>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  answers,
  callKyv,
  clickNow,
  desktopPage,
  launchBrowser,
  pairWebClient,
  startKyvWithModels,
  tempFolder,
  trustingBrowser,
  watchedPage,
  within,
} from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);

const MEBIBYTE = 1024 * 1024;
const TOO_LONG = 'Kyv takes at most 4000 characters at a time. Shorten the text and send it again.';

// The most of an answer a progress event carries.
const CARRIED = 16 * 1024;

// The largest text frame each page receives while a request runs, from its
// TaskCreated to its end: the phone's events, and the desktop's "kyv://phone"
// events.
function largestWhileRunning(page) {
  const seen = { running: false, largest: 0 };
  page.on('websocket', (ws) =>
    ws.on('framereceived', ({ payload }) => {
      const text = String(payload);
      if (/"kind":"TaskCreated"/.test(text)) seen.running = true;
      else if (/"kind":"(RESPONDED|FAILED|CANCELLED)"/.test(text)) seen.running = false;
      else if (seen.running && /"kind":"TaskWorking"/.test(text))
        seen.largest = Math.max(seen.largest, text.length);
    }),
  );
  return seen;
}

test('a mebibyte without a space, sent or answered, freezes neither page', async () => {
  const { home, pageUrl, stop } = await startKyvWithModels(kyvBinary, fakeBinDir, 'kyv-long-text-', [
    '--say-long',
    String(MEBIBYTE),
    'qwen3:14b',
  ]);
  const profile = tempFolder('kyv-long-desktop-');
  let desktopBrowser;
  let phone;
  try {
    desktopBrowser = await launchBrowser(profile.path);
    await desktopBrowser.grantPermissions(['clipboard-read', 'clipboard-write'], {
      origin: new URL(pageUrl).origin,
    });
    const desktopProblems = [];
    let desktopFrames;
    const desktop = await desktopPage(desktopBrowser, pageUrl, desktopProblems, (tab) => {
      desktopFrames = largestWhileRunning(tab);
    });

    // A web client's Submit of a mebibyte (as much as a frame holds): Kyv
    // refuses it, and the desktop page, which hears the whole frame, goes on.
    const { client } = await pairWebClient(kyvBinary, home.path);
    client.send({ t: 'Resync', lastSeenVersion: 0 });
    await client.next('the snapshot');
    client.send({ t: 'Submit', requestId: 'r1', text: 'A'.repeat(MEBIBYTE - 100) });
    assert.deepEqual(await client.next('the Ack'), { p: 1, t: 'Ack', accepted: false, reason: 'TooLong' });
    await desktop.locator('#events li', { hasText: 'AAAA' }).waitFor({ state: 'attached', timeout: 60000 });
    await answers(desktop, 'the desktop page after the long frame');
    await clickNow(desktop, '#events-panel summary');
    await answers(desktop, 'the desktop page with its events open');
    await clickNow(desktop, '#events-panel summary');
    client.close();
    await within(
      (async () => {
        while ((await callKyv(kyvBinary, home.path, 'remote_status')).connected)
          await desktop.waitForTimeout(50);
      })(),
      'the web client to be gone',
    );

    // The phone page refuses a mebibyte pasted into its composer at once.
    const { uri } = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
    phone = await trustingBrowser(home.path, new URL(uri).hostname);
    await phone.browser.grantPermissions(['clipboard-read', 'clipboard-write'], {
      origin: new URL(uri).origin,
    });
    const problems = [];
    const page = await watchedPage(phone.browser, problems);
    const phoneFrames = largestWhileRunning(page);
    await page.goto(uri);
    await page.click('#connect');
    await page.locator('#link-state', { hasText: /^paired$/ }).waitFor({ timeout: 60000 });
    await page.reload();
    await page.locator('#home-state', { hasText: /^connected$/ }).waitFor({ timeout: 60000 });
    await page.fill('#ask', 'A'.repeat(MEBIBYTE));
    assert.equal(await page.locator('#note').textContent(), TOO_LONG);
    assert.equal(await page.locator('#ask').inputValue(), '');
    await answers(page, 'the phone page after the paste');
    await clickNow(page, '#send');

    // A mebibyte of answer: cut on both pages, each still answering.
    await page.fill('#ask', 'long please');
    await clickNow(page, '#send');
    const console_ = page.locator('.widget[data-type="kyv.console"]');
    await console_.locator('.w-said .show-all').waitFor({ timeout: 120000 });
    await answers(page, 'the phone page with the long answer');
    await clickNow(page, '#edit');
    await clickNow(page, '#tool-done');
    const said = await console_.locator('.w-said').first().textContent();
    assert.equal(said, 'A'.repeat(280) + '…Show all');

    const answer = desktop.locator('#exchanges .exchange[data-from="phone"] .answer');
    await answer.locator('.text-more', { hasText: '1,028,576 more characters' }).waitFor({ timeout: 120000 });
    await answers(desktop, 'the desktop page with the long answer');

    // The whole, shown and copied, on the desktop page.
    await clickNow(desktop, '#exchanges .text-more button:has-text("Show all")');
    await answers(desktop, 'the desktop page showing the whole answer');
    const shown = await answer.evaluate((p) =>
      p.textContent.replace(p.querySelector('.text-more').textContent, ''),
    );
    assert.equal(shown, 'A'.repeat(MEBIBYTE));
    await clickNow(desktop, '#exchanges .text-more button:has-text("Copy")');
    await desktop.locator('#exchanges .text-more button:has-text("Copied")').waitFor({ timeout: 10000 });
    assert.equal(await desktop.evaluate(() => navigator.clipboard.readText()), 'A'.repeat(MEBIBYTE));
    await clickNow(desktop, '#events-panel summary');
    await answers(desktop, 'the desktop page after all of it');

    // The whole, shown and copied, on the phone.
    await clickNow(page, '.widget[data-type="kyv.console"] .show-all');
    await page.locator('#sheet-title', { hasText: 'Answer' }).waitFor();
    await answers(page, 'the phone page showing the whole answer');
    assert.equal(await page.locator('.sheet-text').evaluate((t) => t.textContent.length), MEBIBYTE);
    await clickNow(page, '#sheet-body button:has-text("Copy")');
    await page.locator('#sheet-body button:has-text("Copied")').waitFor({ timeout: 10000 });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'A'.repeat(MEBIBYTE));
    await clickNow(page, '#sheet-close');
    await answers(page, 'the phone page after all of it');

    // While it ran, each page was sent its beginning only.
    assert.ok(phoneFrames.largest > 0 && phoneFrames.largest < CARRIED + 1024, String(phoneFrames.largest));
    assert.ok(
      desktopFrames.largest > 0 && desktopFrames.largest < CARRIED + 1024,
      String(desktopFrames.largest),
    );

    // Reloaded, the phone has the answer cut: Show all fetches the rest.
    await page.reload();
    await page.locator('#home-state', { hasText: /^connected$/ }).waitFor({ timeout: 60000 });
    await console_.locator('.w-said .show-all').waitFor({ timeout: 60000 });
    await clickNow(page, '.widget[data-type="kyv.console"] .show-all');
    await page.locator('#sheet-title', { hasText: 'Answer' }).waitFor();
    await within(
      (async () => {
        while ((await page.locator('.sheet-text').evaluate((t) => t.textContent.length)) !== MEBIBYTE)
          await page.waitForTimeout(50);
      })(),
      'the whole answer fetched',
    );
    assert.equal(await page.locator('#sheet-body .sheet-note').count(), 0);
    await clickNow(page, '#sheet-body button:has-text("Copy")');
    await page.locator('#sheet-body button:has-text("Copied")').waitFor({ timeout: 10000 });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'A'.repeat(MEBIBYTE));
    await clickNow(page, '#sheet-close');

    assert.deepEqual(problems, []);
    assert.deepEqual(desktopProblems, []);
  } finally {
    await phone?.close();
    await desktopBrowser?.close();
    profile.remove();
    await stop();
  }
});

test('after an answer too long for one snapshot to hold twice, the phone page reloaded stays connected and shows it whole on request', async () => {
  const LONG = 9 * MEBIBYTE;
  const { home, stop } = await startKyvWithModels(kyvBinary, fakeBinDir, 'kyv-longest-text-', [
    '--say-long',
    String(LONG),
    'qwen3:14b',
  ]);
  let phone;
  try {
    const { uri } = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
    phone = await trustingBrowser(home.path, new URL(uri).hostname);
    const problems = [];
    const page = await watchedPage(phone.browser, problems);
    await page.goto(uri);
    await page.click('#connect');
    await page.locator('#link-state', { hasText: /^paired$/ }).waitFor({ timeout: 60000 });
    await page.reload();
    await page.locator('#home-state', { hasText: /^connected$/ }).waitFor({ timeout: 60000 });
    await page.fill('#ask', 'longest please');
    await clickNow(page, '#send');
    const console_ = page.locator('.widget[data-type="kyv.console"]');
    await console_.locator('.w-said .show-all').waitFor({ timeout: 120000 });

    // Reloaded, the page gets its snapshot on the first connection and keeps it.
    let sockets = 0;
    page.on('websocket', () => {
      sockets += 1;
    });
    await page.reload();
    await page.locator('#home-state', { hasText: /^connected$/ }).waitFor({ timeout: 60000 });
    await console_.locator('.w-said .show-all').waitFor({ timeout: 60000 });
    assert.equal(await console_.locator('.w-said').first().textContent(), 'A'.repeat(280) + '…Show all');
    await clickNow(page, '.widget[data-type="kyv.console"] .show-all');
    await within(
      (async () => {
        while ((await page.locator('.sheet-text').evaluate((t) => t.textContent.length)) !== LONG)
          await page.waitForTimeout(100);
      })(),
      'the whole answer fetched',
      120000,
    );
    await answers(page, 'the phone page showing the whole answer');
    assert.equal(await page.locator('#home-state').textContent(), 'connected');
    assert.equal(sockets, 1);
    assert.deepEqual(problems, []);
  } finally {
    await phone?.close();
    await stop();
  }
});
