// What the browser tests share: the real `kyv` in a fresh home folder, the
// fake model server executable, and headless Debian Chromium.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';
import readline from 'node:readline';
import tls from 'node:tls';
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

// A TCP port on 127.0.0.1 that nothing listens on.
export function closedPort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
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

// Runs `program args` as the Kyv of `home`; `pageUrl` resolves with the page
// address it prints.
function launchKyv(program, args, home, extraEnv) {
  const child = spawn(program, args, { env: kyvEnv(home, extraEnv), stdio: ['ignore', 'pipe', 'inherit'] });
  const pageUrl = firstMatch(child, /^\[gateway\] open (\S+)$/, 'kyv');
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, pageUrl, exited: () => within(exited, 'kyv to end') };
}

// Starts `kyv` in `home`; `pageUrl` resolves with the page address it prints.
export function startKyv(kyvBinary, home, extraEnv = {}) {
  return launchKyv(kyvBinary, [], home, extraEnv);
}

// The process whose parent is `parent`, or null: read from /proc.
function childOf(parent) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    // After the name in parentheses: the state, then the parent's id.
    const [, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(ppid) === parent) return Number(entry);
  }
  return null;
}

// Starts `kyv` in `home` as startKyv does, but alone in process and mount
// namespaces of its own (unshare): it sees no process of the machine but the
// ones it starts, so whether a model server runs is what the test makes it,
// and what it starts ends with it. `stop()` sends it SIGTERM (unshare ends
// as Kyv does, with Kyv's status). Its gateway file names the process id Kyv
// has in there, so `kyv call` does not find it: call it with `invokeKyv`.
export function startKyvAlone(kyvBinary, home, extraEnv = {}) {
  const user = process.getuid() === 0 ? [] : ['--map-root-user'];
  const kyv = launchKyv(
    'unshare',
    [...user, '--pid', '--fork', '--mount-proc', '--', kyvBinary],
    home,
    extraEnv,
  );
  return {
    ...kyv,
    // Before unshare forked (or once Kyv ended) unshare itself is stopped.
    stop: () => process.kill(childOf(kyv.child.pid) ?? kyv.child.pid, 'SIGTERM'),
  };
}

// A command of the Kyv whose page is at `pageUrl`, through its gateway as
// the page calls it: the reply, or a thrown error with the rejection's text.
export async function invokeKyv(pageUrl, command, args = {}) {
  const url = new URL(pageUrl);
  const token = /token=([0-9a-f]+)/.exec(url.hash)[1];
  const response = await fetch(new URL(`/invoke/${command}`, url.origin), {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    signal: AbortSignal.timeout(60000),
  });
  const body = await response.json();
  if (!response.ok) throw new Error(`${command}: ${body}`);
  return body;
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

// Starts the fake model server listing `models` as installed (with the
// executable's options before them); `endpoint` resolves with its address.
// It ends when its stdin closes (`stop()`).
export function startModelServer(fakeBinDir, models) {
  const child = spawn(path.join(fakeBinDir, 'model_server'), models, { stdio: ['pipe', 'pipe', 'inherit'] });
  const endpoint = firstMatch(child, /^(http:\/\/127\.0\.0\.1:\d+)$/, 'the fake model server');
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const counting = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const match = /^generations (\d+)$/.exec(line);
    if (match) counting.shift()?.(Number(match[1]));
  });
  return {
    endpoint,
    // Lets the next reply held back (`--look-held`, `--say-held`) go on.
    release: () => child.stdin.write('\n'),
    // How many generations the model was asked for so far.
    generations: () =>
      within(
        new Promise((resolve) => {
          counting.push(resolve);
          child.stdin.write('count\n');
        }),
        'the fake model server to count its generations',
      ),
    stop: () => {
      child.stdin.end();
      return within(exited, 'the fake model server to end');
    },
  };
}

// A real `kyv` in a fresh home folder named from `prefix`, whose model server
// is the fake one started with `modelArgs` (startModelServer), once its
// settings name that server: {home, kyv, models, pageUrl, stop()}. stop()
// ends both (a stopped Kyv is let go on first), removes the folder and
// asserts that Kyv ended cleanly.
export async function startKyvWithModels(kyvBinary, fakeBinDir, prefix, modelArgs) {
  const home = tempFolder(prefix);
  const models = startModelServer(fakeBinDir, modelArgs);
  const kyv = startKyv(kyvBinary, home.path);
  const stop = async () => {
    kyv.child.kill('SIGCONT');
    kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    await models.stop();
    home.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  };
  try {
    const pageUrl = await kyv.pageUrl;
    await callKyv(kyvBinary, home.path, 'settings_set', {
      key: 'runtime.endpoint',
      value: await models.endpoint,
    });
    return { home, kyv, models, pageUrl, stop };
  } catch (error) {
    await stop().catch(() => {});
    throw error;
  }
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

// A browser whose HOME trusts the authority of the Kyv whose home folder is
// `kyvHome` (an NSS database of its own) and resolves Kyv's host name `host`
// to 127.0.0.1, with a phone's screen unless `extra` says otherwise; removed
// with its folders by `close()`.
export async function trustingBrowser(kyvHome, host, extra = {}) {
  const browserHome = tempFolder('kyv-phone-home-');
  const profile = tempFolder('kyv-phone-profile-');
  const nssdb = `sql:${path.join(browserHome.path, '.pki', 'nssdb')}`;
  mkdirSync(path.join(browserHome.path, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-d', nssdb, '-N', '--empty-password']);
  execFileSync('certutil', [
    '-d',
    nssdb,
    '-A',
    '-t',
    'C,,',
    '-n',
    'Kyv test authority',
    '-i',
    path.join(kyvHome, '.local/share/com.vemar.kyv-agent/remote-ca.der'),
  ]);
  const browser = await launchBrowser(profile.path, {
    home: browserHome.path,
    args: [`--host-resolver-rules=MAP ${host} 127.0.0.1`],
    viewport: { width: 390, height: 844 },
    ...extra,
  });
  return {
    browser,
    close: async () => {
      await browser.close();
      browserHome.remove();
      profile.remove();
    },
  };
}

// Why Send and Look wait while the model server is not ready, as the
// desktop page says it.
export const WAIT_NOT_READY =
  'Send and Look wait until Kyv can think: its model server is not ready. ' +
  'Do what the steps above say, then press Re-check.';

// The screens every page is looked at on: a phone's and a desktop's.
export const SCREENS = Object.freeze([
  { width: 390, height: 844 },
  { width: 1280, height: 800 },
]);

// The folder the browser tests keep their screenshots in
// (<build>/tests/browser-artifacts), from the folder of the fake executables.
export const artifactsFolder = (fakeBinDir) => path.resolve(fakeBinDir, '..', 'browser-artifacts');

// What keeps `element` from being seen whole on the screen once scrolled to,
// or null: no size, outside the screen's width, hidden, covered by another
// element at its centre, or text cut by its own box. Runs in the page.
function unseen(element) {
  const box = element.getBoundingClientRect();
  const width = document.documentElement.clientWidth;
  const name = (e) => (e ? e.tagName.toLowerCase() + (e.id ? `#${e.id}` : '') : 'nothing');
  if (box.width === 0 || box.height === 0) return 'has no size';
  if (box.left < -0.5 || box.right > width + 0.5)
    return `runs from ${box.left} to ${box.right} px on a screen ${width} px wide`;
  const style = getComputedStyle(element);
  if (style.visibility !== 'visible' || Number(style.opacity) === 0) return 'is invisible';
  const top = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
  if (!top || !(top === element || element.contains(top))) return `is covered by ${name(top)}`;
  if (element.tagName !== 'INPUT' && element.scrollWidth > element.clientWidth + 1)
    return `cuts its text (${element.scrollWidth} px in ${element.clientWidth})`;
  return null;
}

// What runs off the screen sideways: the page itself when it scrolls
// sideways, and every element whose right edge is past the screen's unless
// something around it scrolls or clips (a pane of a swiped row). Runs in the
// page.
function offTheEdge() {
  const root = document.documentElement;
  const width = root.clientWidth;
  const out = [];
  if (root.scrollWidth > width) out.push(`the page is ${root.scrollWidth} px wide on a ${width} px screen`);
  for (const element of document.body.querySelectorAll('*')) {
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.right <= width + 0.5) continue;
    let clipped = false;
    for (
      let around = element.parentElement;
      around && around !== document.body;
      around = around.parentElement
    ) {
      if (getComputedStyle(around).overflowX !== 'visible') clipped = true;
    }
    if (!clipped) out.push(`${element.tagName.toLowerCase()}#${element.id} ends at ${box.right} px`);
  }
  return out;
}

// Looks at `page` on each of SCREENS: nothing runs off the screen sideways,
// and each element of `shown` (selectors), once scrolled to, is on the
// screen whole and uncovered. A screenshot of each screen, with the first of
// `shown` in view, is kept as <artifacts>/<name>-<width>x<height>.png.
export async function checkScreens(page, artifacts, name, shown) {
  mkdirSync(artifacts, { recursive: true });
  for (const screen of SCREENS) {
    const size = `${screen.width}x${screen.height}`;
    await page.setViewportSize(screen);
    // The page has laid the new size out once two frames have been drawn
    // (a redraw asked for by the resize comes in the first).
    await page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))),
    );
    assert.deepEqual(await page.evaluate(offTheEdge), [], `${name} at ${size}`);
    for (const selector of [...shown].reverse()) {
      const element = page.locator(selector);
      await element.scrollIntoViewIfNeeded({ timeout: 10000 });
      assert.equal(await element.evaluate(unseen), null, `${selector} of ${name} at ${size}`);
    }
    await page.screenshot({ path: path.join(artifacts, `${name}-${size}.png`) });
  }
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

// Whether `page` still runs its tasks: a frozen page fails here.
export const answers = (page, what) =>
  within(
    page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0))),
    `${what} to answer`,
    10000,
  );

// Clicks `selector` of `page`, which must take it at once.
export const clickNow = (page, selector) => page.locator(selector).click({ timeout: 10000 });

// A new tab of `browser` on the desktop page at `pageUrl`, once its form can
// send; its page errors go to `problems`; `watch(page)` runs before it loads.
export async function desktopPage(browser, pageUrl, problems, watch = () => {}) {
  const page = await browser.newPage();
  page.on('pageerror', (error) => problems.push(error.message));
  await watch(page);
  await page.goto(pageUrl);
  await page.locator('#say-send:enabled').waitFor({ timeout: 60000 });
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

// Kyv's authority as PEM, from the DER file in its data folder.
function authorityPem(home) {
  const der = readFileSync(path.join(home, '.local/share/com.vemar.kyv-agent/remote-ca.der'));
  const lines = der
    .toString('base64')
    .match(/.{1,64}/g)
    .join('\n');
  return `-----BEGIN CERTIFICATE-----\n${lines}\n-----END CERTIFICATE-----\n`;
}

// One client frame: FIN, `opcode`, masked as a client must.
function clientFrame(opcode, payload) {
  const mask = randomBytes(4);
  const body = Buffer.from(payload);
  const length = body.length;
  let head;
  if (length < 126) {
    head = Buffer.from([0x80 | opcode, 0x80 | length]);
  } else if (length < 65536) {
    head = Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 0xff]);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(length), 2);
  }
  for (let i = 0; i < body.length; i += 1) body[i] ^= mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

// A WebSocket over TLS to wss://`host`:`port`/ (host mapped to 127.0.0.1):
// `send(frame)` writes {"p":1, ...frame}; `next(what)` resolves with the next
// text frame the desktop sends, parsed; `closed()` resolves with the frames
// not yet taken once the desktop has closed the connection; `pause()` stops
// reading from the socket (what the desktop sends waits in its place) until
// `resume()`.
async function openSocket(host, port, ca) {
  const socket = tls.connect({ host: '127.0.0.1', port, servername: host, ca });
  await within(
    new Promise((resolve, reject) => {
      socket.once('secureConnect', resolve);
      socket.once('error', reject);
    }),
    'the TLS handshake',
  );
  const key = randomBytes(16).toString('base64');
  socket.write(
    `GET / HTTP/1.1\r\nHost: ${host}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
  );
  let buffer = Buffer.alloc(0);
  let upgraded = false;
  const texts = [];
  const waiting = [];
  const offer = () => {
    while (texts.length > 0 && waiting.length > 0) waiting.shift()(texts.shift());
  };
  let upgrade;
  const upgradedNow = new Promise((resolve) => {
    upgrade = resolve;
  });
  const ended = new Promise((resolve) => socket.once('close', resolve));
  // What arrived after `buffer`, joined to it only once the frame at its
  // head is whole (`needed` bytes), so a long frame is copied once.
  let arrived = [];
  let arrivedBytes = 0;
  let needed = 0;
  socket.on('data', (data) => {
    arrived.push(data);
    arrivedBytes += data.length;
    if (buffer.length + arrivedBytes < needed) return;
    buffer = Buffer.concat([buffer, ...arrived]);
    arrived = [];
    arrivedBytes = 0;
    needed = 0;
    if (!upgraded) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      assert.match(buffer.subarray(0, end).toString(), /^HTTP\/1\.1 101 /);
      buffer = buffer.subarray(end + 4);
      upgraded = true;
      upgrade();
    }
    for (;;) {
      if (buffer.length < 2) return;
      const opcode = buffer[0] & 0x0f;
      let length = buffer[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (buffer.length < 4) return;
        length = buffer.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (buffer.length < 10) return;
        length = Number(buffer.readBigUInt64BE(2));
        at = 10;
      }
      if (buffer.length < at + length) {
        needed = at + length;
        return;
      }
      const payload = buffer.subarray(at, at + length);
      buffer = buffer.subarray(at + length);
      if (opcode === 0x1) texts.push(payload.toString());
      else if (opcode === 0x9) socket.write(clientFrame(0xa, payload));
      else if (opcode === 0x8 && !socket.writableEnded) socket.end(clientFrame(0x8, payload));
      offer();
    }
  });
  await within(upgradedNow, 'the WebSocket upgrade');
  return {
    send: (frame) => socket.write(clientFrame(0x1, JSON.stringify({ p: 1, ...frame }))),
    next: (what) =>
      within(
        new Promise((resolve) => {
          waiting.push((text) => resolve(JSON.parse(text)));
          offer();
        }),
        what,
      ),
    closed: async () => {
      await within(ended, 'the desktop to close the connection');
      return texts.splice(0).map((text) => JSON.parse(text));
    },
    close: () => socket.end(),
    pause: () => socket.pause(),
    resume: () => socket.resume(),
  };
}

// A web client paired with the Kyv running in `home` as the phone page pairs,
// through a WebSocket written here: `client` ({send, next, close}, see
// openSocket) and the new device's id.
export async function pairWebClient(kyvBinary, home) {
  const { uri } = await callKyv(kyvBinary, home, 'remote_open_pairing');
  const fragment = new URLSearchParams(new URL(uri).hash.slice(1));
  const client = await openSocket(new URL(uri).hostname, Number(fragment.get('p')), authorityPem(home));
  client.send({ t: 'Pair', secret: fragment.get('s'), deviceName: 'iPhone' });
  const paired = await client.next('Paired');
  return { client, deviceId: paired.deviceId };
}
