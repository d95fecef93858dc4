// The entry page in a real browser: headless Debian Chromium loads it from the
// gateway of a real `kyv` (HOME and temp folder in a fresh directory), the
// page arrives under the content security policy completed with the
// gateway's origin, runs its script under that policy, takes the token from
// the address fragment and shows the answer of `boot_health`.
//
// Run by ctest: node gateway.test.mjs <path of kyv>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startKyv, tempFolder, watchedPage } from './kyv.mjs';

const kyvBinary = process.argv[2];

test('the entry page shows boot health through the gateway', async () => {
  const home = tempFolder('kyv-browser-');
  const profile = tempFolder('kyv-chromium-');
  const kyv = startKyv(kyvBinary, home.path);
  let browser;
  try {
    const pageUrl = await kyv.pageUrl;
    const origin = new URL(pageUrl).origin;
    const wsOrigin = origin.replace(/^http:/, 'ws:');

    browser = await launchBrowser(profile.path);
    const problems = [];
    const page = await watchedPage(browser, problems);

    const response = await page.goto(pageUrl);
    assert.equal(response.status(), 200);
    assert.equal(
      response.headers()['content-security-policy'],
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
        `img-src 'self' data: asset: ${origin}; font-src 'self'; connect-src 'self' ipc: ${origin} ${wsOrigin}; ` +
        "object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
    );

    const health = page.locator('#health[data-state="healthy"]');
    await health.waitFor({ timeout: 60000 });
    assert.equal(await health.textContent(), 'Kyv started without problems.');
    assert.match(await page.locator('#log-path').textContent(), /^Start-up log: .*startup\.log$/);
    // The token left the address bar once the page had it.
    assert.equal(page.url(), `${origin}/`);
    assert.deepEqual(problems, []);
  } finally {
    if (browser) await browser.close();
    kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    home.remove();
    profile.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
});
