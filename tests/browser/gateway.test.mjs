// The entry page in a real browser: headless Debian Chromium loads it from the
// gateway of a real `kyv` (HOME and temp folder in a fresh directory), the
// page arrives under the content security policy completed with the
// gateway's origin, runs its script under that policy, takes the token from
// the address fragment and shows how the start went; with no model server it
// shows the readiness state and its steps instead of a green banner; when Kyv
// stops it says so and how to come back, and it connects again when it is
// opened through the address the next Kyv prints.
//
// Run by ctest: node gateway.test.mjs <path of kyv>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startKyv, tempFolder, watchedPage } from './kyv.mjs';

const kyvBinary = process.argv[2];

// Runs `body(kyv, page, problems)` on a Kyv in a fresh home and a browser,
// and tears both down; `body` may stop Kyv itself.
async function withKyvAndPage(body) {
  const home = tempFolder('kyv-browser-');
  const profile = tempFolder('kyv-chromium-');
  let kyv = startKyv(kyvBinary, home.path);
  let browser;
  try {
    browser = await launchBrowser(profile.path);
    const problems = [];
    const page = await watchedPage(browser, problems);
    await body(
      {
        home: home.path,
        kyv: () => kyv,
        restart: () => {
          kyv = startKyv(kyvBinary, home.path);
          return kyv;
        },
      },
      page,
      problems,
    );
  } finally {
    if (browser) await browser.close();
    if (kyv.child.exitCode === null && kyv.child.signalCode === null) kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    home.remove();
    profile.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
}

test('the entry page shows the start and, with no model server, what to do instead of a green banner', () =>
  withKyvAndPage(async ({ kyv }, page, problems) => {
    const pageUrl = await kyv().pageUrl;
    const origin = new URL(pageUrl).origin;
    const wsOrigin = origin.replace(/^http:/, 'ws:');

    // Opened without the token, the page says where to open it from ...
    const response = await page.goto(`${origin}/`);
    assert.equal(response.status(), 200);
    assert.equal(
      response.headers()['content-security-policy'],
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
        `img-src 'self' data: asset: ${origin}; font-src 'self'; connect-src 'self' ipc: ${origin} ${wsOrigin}; ` +
        "object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
    );
    const health = page.locator('#health');
    await page.locator('#health[data-state="unreachable"]').waitFor({ timeout: 60000 });
    assert.equal(
      await health.textContent(),
      'Open this page through the address Kyv printed when it started.',
    );

    // ... and connects once it is opened through the printed address (only
    // the fragment changes: the same document takes the token). The readiness
    // report is compared with the one the page itself was given: the report
    // depends on what runs on the machine (tests beside this one start fake
    // model servers), so a second call may tell another state.
    const isReadiness = (r) => r.url().endsWith('/invoke/setup_readiness');
    const pageReadiness = page.waitForResponse(isReadiness, { timeout: 60000 });
    await page.goto(pageUrl);
    await page.locator('#health[data-state="setup"]').waitFor({ timeout: 60000 });
    assert.equal(
      await health.textContent(),
      'Kyv started, but it cannot think yet: its model server is not ready.',
    );
    assert.match(await page.locator('#log-path').textContent(), /^Start-up log: .*startup\.log$/);
    // The token left the address bar once the page had it.
    assert.equal(page.url(), `${origin}/`);

    // The readiness report's own state and steps, as Kyv gives them on this machine.
    const readiness = await (await pageReadiness).json();
    assert.equal(readiness.ready, false);
    const section = page.locator('#readiness');
    assert.equal(await section.isVisible(), true);
    assert.equal(await section.getAttribute('data-state'), readiness.state.state);
    assert.equal(await page.locator('#readiness-headline').textContent(), readiness.guidance.headline);
    const stateLine = page.locator('#readiness-state');
    assert.ok((await stateLine.textContent()).startsWith(`Model server (${readiness.endpoint}): `));
    assert.equal(await stateLine.getAttribute('title'), readiness.state.state);
    const steps = page.locator('#readiness-steps li');
    assert.equal(await steps.count(), readiness.guidance.steps.length);
    assert.ok((await steps.first().textContent()).startsWith(readiness.guidance.steps[0].text));

    // Re-check asks again and shows the state of the new report.
    const recheck = page.waitForResponse(isReadiness, { timeout: 60000 });
    await page.click('#readiness-recheck');
    const again = await (await recheck).json();
    await page.locator('#readiness-recheck:enabled').waitFor({ timeout: 60000 });
    assert.equal(await section.getAttribute('data-state'), again.state.state);
    assert.deepEqual(problems, []);
  }));

test('the entry page says it is disconnected when Kyv stops and connects again through the next address', () =>
  withKyvAndPage(async ({ kyv, restart }, page, problems) => {
    await page.goto(await kyv().pageUrl);
    // The page follows the events (Send waits for a model server as well).
    await page.locator('#readiness-recheck:enabled').waitFor({ state: 'attached', timeout: 60000 });
    await page.locator('#health:not([data-state="pending"])').waitFor({ timeout: 60000 });

    kyv().child.kill('SIGTERM');
    assert.deepEqual(await kyv().exited(), { code: 0, signal: null });
    // Kyv is gone: within seconds the page says so, and how to come back.
    await page.locator('#health[data-state="disconnected"]').waitFor({ timeout: 5000 });
    assert.equal(
      await page.locator('#health').textContent(),
      'Disconnected: Kyv stopped or restarted, and this page no longer reaches it.',
    );
    assert.match(
      await page.locator('#reopen').textContent(),
      /open the address it prints; while it runs, kyv page prints/,
    );
    assert.equal(await page.locator('#say-send').isDisabled(), true);
    assert.equal(await page.locator('#say-look').isDisabled(), true);

    // The next Kyv prints a new address (new port, new token); opened there,
    // the page talks to it.
    const next = restart();
    await page.goto(await next.pageUrl);
    await page.locator('#readiness-recheck:enabled').waitFor({ state: 'attached', timeout: 60000 });
    await page
      .locator('#health[data-state="setup"], #health[data-state="healthy"]')
      .waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#reopen').isHidden(), true);
    assert.deepEqual(problems, []);
  }));
