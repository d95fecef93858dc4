// What the browser tests share: the real `kyv` in a fresh home folder, the
// fake model server executable, and headless Debian Chromium.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

// Every wait ends: the outcome of `promise`, or a rejection naming `what`
// once `ms` have passed.
export function within(promise, what, ms = 60000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms / 1000} s waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The first line `child` prints that matches `pattern`, as its first group.
function firstMatch(child, pattern, what) {
  return within(
    new Promise((resolve, reject) => {
      const lines = readline.createInterface({ input: child.stdout });
      lines.on('line', (line) => {
        const match = pattern.exec(line);
        if (match) resolve(match[1]);
      });
      child.on('exit', (code, signal) => reject(new Error(`${what} ended early (${code ?? signal})`)));
    }),
    `${what} to print ${pattern}`,
  );
}

// A fresh temporary folder, removed by `remove()`.
export function tempFolder(prefix) {
  const folder = mkdtempSync(path.join(tmpdir(), prefix));
  return { path: folder, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

// The environment `kyv` runs in: HOME and the temp folder are `home`, plus
// `extra` (DISPLAY, say).
export function kyvEnv(home, extra = {}) {
  return { HOME: home, TMPDIR: home, PATH: process.env.PATH, ...extra };
}

// Starts `kyv` in `home`; `pageUrl` resolves with the page address it prints.
export function startKyv(kyvBinary, home, extraEnv = {}) {
  const child = spawn(kyvBinary, [], { env: kyvEnv(home, extraEnv), stdio: ['ignore', 'pipe', 'inherit'] });
  const pageUrl = firstMatch(child, /^\[gateway\] open (\S+)$/, 'kyv');
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, pageUrl, exited: () => within(exited, 'kyv to end') };
}

// A private X server (Xvfb on a display number it picks itself); `display`
// resolves with ":N".
export function startXvfb(width = 320, height = 200) {
  const child = spawn(
    'Xvfb',
    ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset', '-br'],
    { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] },
  );
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const display = within(
    new Promise((resolve, reject) => {
      let text = '';
      child.stdio[3].on('data', (data) => {
        text += data;
        const match = /^(\d+)\n/.exec(text);
        if (match) resolve(`:${match[1]}`);
      });
      child.on('exit', (code, signal) => reject(new Error(`Xvfb ended early (${code ?? signal})`)));
    }),
    'Xvfb to name its display',
  );
  return {
    display,
    stop: () => {
      child.kill('SIGTERM');
      return within(exited, 'Xvfb to end');
    },
  };
}

// Starts the fake model server listing `models` as installed; `endpoint`
// resolves with its address. It ends when its stdin closes (`stop()`).
export function startModelServer(fakeBinDir, models) {
  const child = spawn(path.join(fakeBinDir, 'model_server'), models, { stdio: ['pipe', 'pipe', 'inherit'] });
  const endpoint = firstMatch(child, /^(http:\/\/127\.0\.0\.1:\d+)$/, 'the fake model server');
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    endpoint,
    // Lets a reply held back (`--look-held`) go on.
    release: () => child.stdin.write('\n'),
    stop: () => {
      child.stdin.end();
      return within(exited, 'the fake model server to end');
    },
  };
}

// Headless Chromium with a fresh profile in `profileDir`; `options.home`
// gives it a HOME of its own (its NSS database of trusted authorities lives
// there), `options.args` further switches, `options.viewport` a screen size.
export function launchBrowser(profileDir, options = {}) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      ...(options.args ?? []),
    ],
    ...(options.home ? { env: { ...process.env, HOME: options.home } } : {}),
    ...(options.viewport ? { viewport: options.viewport } : {}),
  });
}

// A page of `browser` whose console errors and page errors go to `problems`.
export async function watchedPage(browser, problems) {
  const page = browser.pages()[0] ?? (await browser.newPage());
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(error.message));
  return page;
}

// `kyv call command args` against the Kyv running in `home`: the resolved
// value, or a thrown error with the rejection's text.
export function callKyv(kyvBinary, home, command, args = {}) {
  return new Promise((resolve, reject) => {
    execFile(
      kyvBinary,
      ['call', command, JSON.stringify(args)],
      { env: kyvEnv(home) },
      (error, stdout, stderr) => {
        if (error) reject(new Error(`${command}: ${String(stderr).trim() || error.message}`));
        else resolve(JSON.parse(stdout));
      },
    );
  });
}

// `kyv events` against the Kyv running in `home`: `next(predicate, what)`
// resolves with the first event not yet taken that matches; `stop()` ends it.
export function followKyvEvents(kyvBinary, home) {
  const child = spawn(kyvBinary, ['events'], { env: kyvEnv(home), stdio: ['ignore', 'pipe', 'inherit'] });
  const seen = [];
  const waiting = [];
  const offer = () => {
    for (const wait of [...waiting]) {
      const at = seen.findIndex(wait.predicate);
      if (at < 0) continue;
      waiting.splice(waiting.indexOf(wait), 1);
      wait.resolve(seen.splice(at, 1)[0]);
    }
  };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    seen.push(JSON.parse(line));
    offer();
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    next(predicate, what) {
      return within(
        new Promise((resolve) => {
          waiting.push({ predicate, resolve });
          offer();
        }),
        what,
        30000,
      );
    },
    stop: () => {
      child.kill('SIGTERM');
      return within(exited, 'kyv events to end');
    },
  };
}
