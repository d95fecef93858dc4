// The entry page in a real browser: headless Debian Chromium loads it from the
// gateway of a real `kyv` (HOME and temp folder in a fresh directory), the
// page arrives under the content security policy completed with the
// gateway's origin, runs its script under that policy, takes the token from
// the address fragment and shows the answer of `boot_health`.
//
// Run by ctest: node gateway.test.mjs <path of kyv>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const kyvBinary = process.argv[2];

// Starts kyv in `home` and resolves with the page address it prints.
function startKyv(home) {
  const child = spawn(kyvBinary, [], {
    env: { HOME: home, TMPDIR: home, PATH: process.env.PATH },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const pageUrl = new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const match = /^\[gateway\] open (\S+)$/.exec(line);
      if (match) resolve(match[1]);
    });
    child.on('exit', (code, signal) => reject(new Error(`kyv ended early (${code ?? signal})`)));
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, pageUrl, exited };
}

test('the entry page shows boot health through the gateway', async () => {
  const home = mkdtempSync(path.join(tmpdir(), 'kyv-browser-'));
  const profile = mkdtempSync(path.join(tmpdir(), 'kyv-chromium-'));
  const kyv = startKyv(home);
  let browser;
  try {
    const pageUrl = await kyv.pageUrl;
    const origin = new URL(pageUrl).origin;
    const wsOrigin = origin.replace(/^http:/, 'ws:');

    browser = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
    const page = browser.pages()[0] ?? await browser.newPage();
    const problems = [];
    page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
    page.on('pageerror', (error) => problems.push(error.message));

    const response = await page.goto(pageUrl);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-security-policy'],
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
      `img-src 'self' data: asset: ${origin}; font-src 'self'; connect-src 'self' ipc: ${origin} ${wsOrigin}; ` +
      "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");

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
    const { code, signal } = await kyv.exited;
    rmSync(home, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
});
