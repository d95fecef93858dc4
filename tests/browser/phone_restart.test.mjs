// A paired phone after the desktop restarted, in a real browser: headless
// Debian Chromium trusts a real `kyv`'s authority, pairs with it and opens
// its home screen; then Kyv restarts in the same home folder, so both of its
// ports are new and the phone's socket knocks on a port nobody holds. Trust
// is fine all along: after the back-off's first rounds the page says that
// Kyv may have restarted or be unreachable, on a note line as large as the
// home screen's text, and the new QR pairs the phone again.
//
// Run by ctest: node phone_restart.test.mjs <path of kyv> <folder of the fake executables>
// Screenshots: <build>/tests/browser-artifacts/phone-restarted-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  artifactsFolder,
  callKyv,
  checkScreens,
  startKyv,
  tempFolder,
  trustingBrowser,
  watchedPage,
} from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);

const UNREACHABLE =
  'Kyv does not answer. It may have restarted, which gives it new ports, or be unreachable on this ' +
  'network — re-scan the QR from Kyv.';

// The browser's own report of a socket that could not connect.
const refusedSocket = (text) => /^WebSocket connection to 'wss:\/\/[^']+' failed/.test(text);

test('a paired phone whose Kyv restarted says so after the first retries, readably, and pairs from the new QR', async () => {
  const home = tempFolder('kyv-restart-');
  let kyv = startKyv(kyvBinary, home.path);
  let phone;
  try {
    await kyv.pageUrl;
    const first = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
    const host = new URL(first.uri).hostname;
    phone = await trustingBrowser(home.path, host);
    const problems = [];
    const page = await watchedPage(phone.browser, problems);
    // Every text the home screen's note line shows, with the reconnect delay
    // that was pending once the page had shown it.
    await page.addInitScript(() => {
      globalThis.__notes = [];
      new MutationObserver(() => {
        const text = document.getElementById('note')?.textContent ?? '';
        if (text === (globalThis.__notes.at(-1)?.text ?? '')) return;
        const retryMs = document.getElementById('link-state')?.dataset.retryMs ?? null;
        globalThis.__notes.push({ text, retryMs });
      }).observe(document, { childList: true, characterData: true, subtree: true });
    });

    await page.goto(first.uri);
    await page.click('#connect');
    await page.locator('#link-state', { hasText: /^paired$/ }).waitFor({ timeout: 60000 });
    await page.reload();
    await page.locator('#home-state', { hasText: /^connected$/ }).waitFor({ timeout: 60000 });

    kyv.child.kill('SIGTERM');
    assert.deepEqual(await kyv.exited(), { code: 0, signal: null });
    kyv = startKyv(kyvBinary, home.path);
    await kyv.pageUrl;

    // The socket that was open closes; the reconnects after 1 and 2 seconds
    // fail quietly, the one after 4 more says what happened. Trust is never
    // blamed.
    await page.locator('#note', { hasText: UNREACHABLE }).waitFor({ timeout: 60000 });
    assert.deepEqual(await page.evaluate(() => globalThis.__notes), [{ text: UNREACHABLE, retryMs: '8000' }]);
    assert.equal(await page.locator('#home-state').textContent(), 'offline');

    // The note line is as large as the home screen's text, and so is the
    // error line of a sheet open above it.
    const fontSize = (selector) =>
      page.locator(selector).evaluate((element) => getComputedStyle(element).fontSize);
    assert.equal(await fontSize('#note'), await fontSize('#home'));
    await checkScreens(page, artifactsFolder(fakeBinDir), 'phone-restarted', [
      '#note',
      '#home-state',
      '#send',
    ]);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click('#edit');
    await page.click('#tool-add');
    assert.equal(await fontSize('#sheet-error'), await fontSize('#sheet-box'));
    await page.click('#sheet-close');
    await page.click('#tool-done');

    // The QR of the restarted Kyv (a page on its new ports) pairs again.
    const next = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
    await page.goto(next.uri);
    await page.click('#connect');
    await page.locator('#link-state', { hasText: /^paired$/ }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#link-error').textContent(), '');
    assert.deepEqual(
      problems.filter((text) => !refusedSocket(text)),
      [],
    );
  } finally {
    await phone?.close();
    kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    home.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
});
