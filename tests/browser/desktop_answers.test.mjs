// The desktop page's answers to a web client, with no phone page: Kyv's
// desktop page open in headless Debian Chromium on a real `kyv` whose model
// server is the fake one, and a WebSocket client written here that pairs on
// the command port as the web client does (TLS checked against Kyv's
// authority) and speaks the phone's frames.
//
// Run by ctest: node desktop_answers.test.mjs <path of kyv> <folder of the fake executables>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';
import {
  callKyv,
  desktopPage,
  launchBrowser,
  startKyv,
  startModelServer,
  tempFolder,
  within,
} from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);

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
  const length = payload.length;
  const head =
    length < 126
      ? Buffer.from([0x80 | opcode, 0x80 | length])
      : Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 0xff]);
  const body = Buffer.from(payload);
  for (let i = 0; i < body.length; i += 1) body[i] ^= mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

// A WebSocket over TLS to wss://`host`:`port`/ (host mapped to 127.0.0.1):
// `send(frame)` writes {"p":1, ...frame}; `next(what)` resolves with the next
// text frame the desktop sends, parsed.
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
  socket.on('data', (data) => {
    buffer = Buffer.concat([buffer, data]);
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
      if (buffer.length < at + length) return;
      const payload = buffer.subarray(at, at + length);
      buffer = buffer.subarray(at + length);
      if (opcode === 0x1) texts.push(payload.toString());
      else if (opcode === 0x9) socket.write(clientFrame(0xa, payload));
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
    close: () => socket.end(),
  };
}

test('a web client gets a snapshot, an Ack and the answer, and Busy while Kyv works', async () => {
  const home = tempFolder('kyv-desktop-answers-');
  const profile = tempFolder('kyv-desktop-profile-');
  const models = startModelServer(fakeBinDir, ['--say-held', 'qwen3:14b']);
  const kyv = startKyv(kyvBinary, home.path);
  let browser;
  let client;
  try {
    const pageUrl = await kyv.pageUrl;
    await callKyv(kyvBinary, home.path, 'settings_set', {
      key: 'runtime.endpoint',
      value: await models.endpoint,
    });
    browser = await launchBrowser(profile.path);
    const problems = [];
    const desktop = await desktopPage(browser, pageUrl, problems);

    // Pairing as the web client does.
    const { uri } = await callKyv(kyvBinary, home.path, 'remote_open_pairing');
    const fragment = new URLSearchParams(new URL(uri).hash.slice(1));
    client = await openSocket(new URL(uri).hostname, Number(fragment.get('p')), authorityPem(home.path));
    client.send({ t: 'Pair', secret: fragment.get('s'), deviceName: 'iPhone' });
    assert.equal((await client.next('Paired')).t, 'Paired');

    client.send({ t: 'Resync', lastSeenVersion: 0 });
    assert.deepEqual(await client.next('the snapshot'), {
      p: 1,
      t: 'Snapshot',
      snapshot: { version: 0, request: null, lastSettled: null, settledHistory: [] },
    });

    // Refusals: an empty text, and a second Submit while the first runs (the
    // model server holds it after its first piece). Answer, Approve and a
    // Cancel of another request get no reply: the Snapshot of the Resync
    // after them is the next frame.
    client.send({ t: 'Submit', requestId: 'r0', text: '   ' });
    assert.deepEqual(await client.next('the Ack of an empty text'), {
      p: 1,
      t: 'Ack',
      accepted: false,
      reason: 'Malformed',
    });
    client.send({ t: 'Submit', requestId: 'r1', text: ' Hi there ' });
    assert.deepEqual(await client.next('the Ack'), { p: 1, t: 'Ack', accepted: true });
    assert.deepEqual(await client.next('TaskCreated'), {
      p: 1,
      t: 'Event',
      version: 1,
      event: { kind: 'TaskCreated', requestId: 'r1', task: null },
    });
    let working = await client.next('TaskWorking');
    const task = working.event.task;
    assert.deepEqual(working, {
      p: 1,
      t: 'Event',
      version: 2,
      event: {
        kind: 'TaskWorking',
        requestId: 'r1',
        task: {
          rawInput: 'Hi there',
          state: 'EXECUTING',
          response: { voiced: false, message: '' },
          createdAt: task.createdAt,
        },
      },
    });
    assert.ok(Math.abs(task.createdAt - Date.now()) < 600000, String(task.createdAt));
    while (working.event.task.response.message !== 'Still') working = await client.next('the first piece');
    assert.equal(working.event.kind, 'TaskWorking');

    client.send({ t: 'Submit', requestId: 'r2', text: 'second' });
    assert.deepEqual(await client.next('the Busy Ack'), { p: 1, t: 'Ack', accepted: false, reason: 'Busy' });
    client.send({ t: 'Answer', requestId: 'r1', promptId: 'q', answer: 'yes' });
    client.send({ t: 'Approve', requestId: 'r1', promptId: 'q', approved: true });
    client.send({ t: 'Cancel', requestId: 'r9' });
    client.send({ t: 'Resync', lastSeenVersion: working.version });
    const running = await client.next('the snapshot of a running request');
    assert.deepEqual(running.snapshot.request, {
      requestId: 'r1',
      settled: false,
      cancellable: true,
      task: working.event.task,
      prompts: [],
    });
    assert.equal(running.snapshot.version, working.version);

    // The rest of the answer, and one terminal event.
    models.release();
    let last = await client.next('the end of the turn');
    while (last.event.kind === 'TaskWorking') last = await client.next('the end of the turn');
    const settled = {
      requestId: 'r1',
      event: 'RESPONDED',
      task: { ...task, state: 'RESPONDED', response: { voiced: false, message: 'Still thinking.' } },
    };
    assert.deepEqual(last.event, { kind: 'RESPONDED', requestId: 'r1', task: settled.task });

    // A version from elsewhere (a page opened before this one) is reset first.
    client.send({ t: 'Resync', lastSeenVersion: last.version + 10 });
    assert.deepEqual(await client.next('ResyncRequired'), { p: 1, t: 'Error', code: 'ResyncRequired' });
    assert.deepEqual(await client.next('the snapshot after the turn'), {
      p: 1,
      t: 'Snapshot',
      snapshot: { version: last.version, request: null, lastSettled: settled, settledHistory: [settled] },
    });

    // The desktop page shows the exchange as the phone's.
    const exchange = desktop.locator('#exchanges .exchange[data-from="phone"]');
    assert.equal(await exchange.count(), 1);
    assert.equal(await exchange.locator('.said').textContent(), 'Hi there');
    assert.equal(await exchange.locator('.answer').textContent(), 'Still thinking.');
    assert.deepEqual(problems, []);
  } finally {
    client?.close();
    await browser?.close();
    kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    await models.stop();
    home.remove();
    profile.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
});
