// Texts of a mebibyte without a space, in real browsers, with a real `kyv`
// and Kyv's desktop page open: a web client sends one in a Submit (Kyv
// refuses it as longer than a turn takes, and the desktop page hears the
// whole frame); the phone page refuses one pasted into its composer at once;
// then the phone asks for an answer that the fake model server gives as a
// mebibyte of "A". Both pages keep answering clicks throughout; each shows
// the answer cut, and shows and copies the whole on request.
//
// Run by ctest: node phone_long_text.test.mjs <path of kyv> <folder of the fake executables>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  callKyv,
  desktopPage,
  launchBrowser,
  pairWebClient,
  startKyv,
  startModelServer,
  tempFolder,
  trustingBrowser,
  watchedPage,
  within,
} from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);

const MEBIBYTE = 1024 * 1024;
const TOO_LONG = 'Kyv takes at most 4000 characters at a time. Shorten the text and send it again.';

// Whether `page` still runs its tasks: a frozen page fails here.
const answers = (page, what) =>
  within(
    page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0))),
    `${what} to answer`,
    10000,
  );

// Clicks `selector` of `page`, which must take it at once.
const clickNow = (page, selector) => page.locator(selector).click({ timeout: 10000 });

test('a mebibyte without a space, sent or answered, freezes neither page', async () => {
  const home = tempFolder('kyv-long-text-');
  const profile = tempFolder('kyv-long-desktop-');
  const models = startModelServer(fakeBinDir, ['--say-long', String(MEBIBYTE), 'qwen3:14b']);
  const kyv = startKyv(kyvBinary, home.path);
  let desktopBrowser;
  let phone;
  try {
    const pageUrl = await kyv.pageUrl;
    await callKyv(kyvBinary, home.path, 'settings_set', {
      key: 'runtime.endpoint',
      value: await models.endpoint,
    });
    desktopBrowser = await launchBrowser(profile.path);
    await desktopBrowser.grantPermissions(['clipboard-read', 'clipboard-write'], {
      origin: new URL(pageUrl).origin,
    });
    const desktopProblems = [];
    const desktop = await desktopPage(desktopBrowser, pageUrl, desktopProblems);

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

    assert.deepEqual(problems, []);
    assert.deepEqual(desktopProblems, []);
  } finally {
    await phone?.close();
    await desktopBrowser?.close();
    kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    await models.stop();
    home.remove();
    profile.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
});
