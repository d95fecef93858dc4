// The phone page's link to the command port in node, over a scripted socket
// and a hand-driven clock: transient failures back off, final refusals stop
// the knocking, forget what is dead and say one thing, and a dead credential
// hands over to a pairing secret waiting in the address.
//
// Run by ctest: node link.test.mjs (the arguments ctest adds are unused).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LINK_TEXT, createLink } from '../../src/remote/assets/link.mjs';
import { readParams } from '../../src/remote/assets/protocol.mjs';

// A WebSocket as the link uses it; the test plays the desktop's side.
class ScriptedSocket {
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.closedByPage = false;
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.closedByPage = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  frame(fields) {
    this.onmessage?.({ data: JSON.stringify({ p: 1, ...fields }) });
  }
  end() {
    this.readyState = 3;
    this.onclose?.();
  }
  fail() {
    this.onerror?.();
    this.end();
  }
}

const STORED = { deviceId: 'd'.repeat(64), token: 't'.repeat(64) };
const SECRET = 'a'.repeat(64);

// A link over scripted sockets, with a stored credential or none and the
// address fragment `hash`.
function linkWith({ stored = null, hash = '#p=4433' } = {}) {
  const world = {
    sockets: [],
    timers: new Map(),
    credential: stored,
    params: { ...readParams(hash) },
    words: [],
    errors: [],
    retries: [],
    admitted: [],
    frames: [],
    closes: 0,
    lost: [],
  };
  let nextTimer = 1;
  world.link = createLink({
    openSocket(url) {
      const socket = new ScriptedSocket(url);
      world.sockets.push(socket);
      return socket;
    },
    timers: {
      setTimeout(fn, ms) {
        world.timers.set(nextTimer, { fn, ms });
        return nextTimer++;
      },
      clearTimeout: (id) => world.timers.delete(id),
    },
    credential: {
      load: () => world.credential,
      save(credential) {
        world.credential = credential;
      },
      forget() {
        world.credential = null;
      },
    },
    address: {
      host: () => 'desk.local',
      params: () => ({ ...world.params }),
      forgetSecret() {
        delete world.params.s;
      },
    },
    view: {
      state: (word) => world.words.push(word),
      error: (text) => world.errors.push(text),
      step: () => {},
      retry: (ms) => world.retries.push(ms),
    },
    onAdmitted: (paired) => world.admitted.push(paired),
    onFrame: (frame) => world.frames.push(frame.t),
    onClosed: () => world.closes++,
    onLost: (text) => world.lost.push(text),
  });
  // Runs the one pending reconnect; it must be due after `ms`.
  world.reconnectAfter = (ms) => {
    assert.equal(world.timers.size, 1, 'one reconnect pending');
    const [[id, timer]] = world.timers;
    assert.equal(timer.ms, ms);
    world.timers.delete(id);
    timer.fn();
  };
  world.last = () => world.sockets.at(-1);
  return world;
}

test('transient failures back off, and an opened socket starts the back-off again', () => {
  const w = linkWith({ stored: STORED });
  w.link.connect();
  assert.equal(w.last().url, 'wss://desk.local:4433/');
  for (const ms of [1000, 2000, 4000]) {
    w.last().fail();
    w.reconnectAfter(ms);
  }
  w.last().open();
  assert.deepEqual(w.last().sent, [{ p: 1, t: 'Auth', ...STORED }]);
  w.last().frame({ t: 'Error', code: 'AlreadyConnected' });
  assert.equal(w.errors.at(-1), LINK_TEXT.already);
  w.last().end();
  assert.equal(w.words.at(-1), 'offline');
  w.reconnectAfter(1000);
  w.last().open();
  w.last().frame({ t: 'Authed', deviceId: STORED.deviceId });
  assert.deepEqual(w.admitted, [false]);
  assert.equal(w.words.at(-1), 'connected');
  assert.equal(w.credential, STORED);
  assert.equal(w.sockets.length, 5);
  assert.deepEqual(w.lost, [LINK_TEXT.unreachable]);
});

test('Kyv that had more to send than reached the phone says so, and the phone reconnects with its credential', () => {
  const w = linkWith({ stored: STORED });
  w.link.connect();
  w.last().open();
  w.last().frame({ t: 'Authed', deviceId: STORED.deviceId });
  w.last().frame({ t: 'Error', code: 'Backlogged' });
  assert.equal(w.errors.at(-1), LINK_TEXT.backlogged);
  w.last().end();
  w.reconnectAfter(1000);
  w.last().open();
  assert.deepEqual(w.last().sent, [{ p: 1, t: 'Auth', ...STORED }]);
  assert.equal(w.credential, STORED);
  assert.deepEqual(w.lost, []);
});

test('a socket that never opens: an admitted phone is told Kyv does not answer after the first rounds, a pairing one about trust', () => {
  // A paired phone proved its trust in the authority when it paired.
  const paired = linkWith({ stored: STORED });
  const shown = () => paired.errors.filter((text) => text !== '');
  paired.link.connect();
  for (const ms of [1000, 2000]) {
    paired.last().fail();
    assert.deepEqual(shown(), [], `a quiet round before ${ms} ms`);
    assert.equal(paired.words.at(-1), 'offline');
    paired.reconnectAfter(ms);
  }
  paired.last().fail();
  assert.deepEqual(shown(), [LINK_TEXT.unreachable]);
  // Lost for good, as far as the page can tell: once.
  assert.deepEqual(paired.lost, [LINK_TEXT.unreachable]);
  // The next tries keep saying so until one opens.
  for (const ms of [4000, 8000]) {
    paired.reconnectAfter(ms);
    assert.equal(paired.errors.at(-1), LINK_TEXT.unreachable);
    assert.equal(paired.words.at(-1), 'connecting');
    paired.last().fail();
  }
  paired.reconnectAfter(15000);
  paired.last().open();
  assert.equal(paired.errors.at(-1), '');
  // A socket that had opened and closed starts the count again.
  paired.last().end();
  paired.reconnectAfter(1000);
  paired.last().fail();
  assert.equal(paired.errors.at(-1), '');
  assert.deepEqual(shown(), [LINK_TEXT.unreachable]);
  assert.deepEqual(paired.lost, [LINK_TEXT.unreachable]);

  // A fresh start (a new QR) is a new count, and says nothing of the old one.
  const restarted = linkWith({ stored: STORED });
  restarted.link.connect();
  for (const ms of [1000, 2000]) {
    restarted.last().fail();
    restarted.reconnectAfter(ms);
  }
  restarted.last().fail();
  assert.equal(restarted.errors.at(-1), LINK_TEXT.unreachable);
  restarted.link.connect();
  assert.equal(restarted.errors.at(-1), '');
  restarted.last().fail();
  assert.equal(restarted.errors.at(-1), '');

  // A phone pairing for the first time is still in the trust steps.
  const pairing = linkWith({ hash: `#s=${SECRET}&p=4433` });
  pairing.link.connect();
  for (const ms of [1000, 2000, 4000, 8000]) {
    pairing.last().fail();
    assert.equal(pairing.errors.at(-1), LINK_TEXT.noTls, `after ${ms} ms`);
    pairing.reconnectAfter(ms);
  }
  // An error on a socket that had opened is not a failure to connect.
  pairing.last().open();
  pairing.last().fail();
  assert.equal(pairing.errors.at(-1), '');
});

test('a final refusal forgets what died, says one thing and opens nothing more', () => {
  const cases = [
    { code: 'Revoked', stored: STORED, text: LINK_TEXT.unauthorized },
    { code: 'Unauthenticated', stored: STORED, text: LINK_TEXT.unauthorized },
    { code: 'Unauthenticated', hash: `#s=${SECRET}&p=4433`, text: LINK_TEXT.unknownCode },
    { code: 'PairingUsed', hash: `#s=${SECRET}&p=4433`, text: LINK_TEXT.used },
    { code: 'PairingExpired', hash: `#s=${SECRET}&p=4433`, text: LINK_TEXT.expired },
  ];
  for (const c of cases) {
    const what = `${c.code} of a ${c.stored ? 'credential' : 'secret'}`;
    const w = linkWith(c);
    w.link.connect();
    w.last().open();
    assert.equal(w.last().sent[0].t, c.stored ? 'Auth' : 'Pair', what);
    const errorsBefore = w.errors.length;
    w.last().frame({ t: 'Error', code: c.code });
    assert.deepEqual(w.errors.slice(errorsBefore), [c.text], what);
    assert.equal(w.credential, null, what);
    assert.equal(w.params.s, undefined, what);
    assert.equal(w.params.p, '4433', what);
    assert.equal(w.words.at(-1), 'offline', what);
    assert.equal(w.last().closedByPage, true, what);
    assert.equal(w.closes, 1, what);
    // What the dead socket does next is not heard: no reconnect, no other text.
    assert.equal(w.last().onclose, null, what);
    assert.equal(w.timers.size, 0, what);
    assert.equal(w.sockets.length, 1, what);
    assert.deepEqual(w.errors.slice(errorsBefore), [c.text], what);
    assert.deepEqual(w.lost, [c.text], what);
  }
});

test('a dead credential hands over to the pairing secret in the address', () => {
  const w = linkWith({ stored: STORED, hash: `#s=${SECRET}&p=4433` });
  w.link.connect();
  w.last().open();
  w.last().frame({ t: 'Error', code: 'Revoked' });
  assert.equal(w.credential, null);
  assert.equal(w.sockets.length, 2);
  assert.equal(w.sockets[0].closedByPage, true);
  w.last().open();
  assert.deepEqual(w.last().sent, [{ p: 1, t: 'Pair', secret: SECRET, deviceName: 'iPhone' }]);
  const paired = { deviceId: 'e'.repeat(64), token: 'f'.repeat(64) };
  w.last().frame({ t: 'Paired', ...paired });
  assert.deepEqual(w.credential, paired);
  assert.equal(w.params.s, undefined);
  assert.deepEqual(w.admitted, [true]);
  assert.equal(w.words.at(-1), 'paired');
  // Revoked later on, the credential just paired is what died.
  w.last().frame({ t: 'Error', code: 'Unauthenticated' });
  assert.equal(w.errors.at(-1), LINK_TEXT.unauthorized);
  assert.equal(w.credential, null);
  assert.equal(w.timers.size, 0);
});

test('without a port, or with nothing to present, no socket is opened', () => {
  const cases = [
    { hash: `#s=${SECRET}`, stored: STORED, text: LINK_TEXT.noPort },
    { hash: '#fp=ab&p=4433', text: LINK_TEXT.noCredential },
  ];
  for (const c of cases) {
    const w = linkWith(c);
    w.link.connect();
    assert.equal(w.sockets.length, 0, c.text);
    assert.equal(w.errors.at(-1), c.text);
    assert.deepEqual(w.lost, [c.text]);
    assert.equal(w.timers.size, 0, c.text);
  }
});

test('other frames go to the page; another protocol version is only reported', () => {
  const w = linkWith({ stored: STORED });
  w.link.connect();
  w.last().open();
  for (const t of ['Snapshot', 'Event', 'Ack']) w.last().frame({ t });
  w.last().frame({ t: 'Error', code: 'ResyncRequired' });
  w.last().onmessage({ data: 'not json' });
  w.last().onmessage({ data: JSON.stringify({ p: 2, t: 'Snapshot' }) });
  assert.deepEqual(w.frames, ['Snapshot', 'Event', 'Ack', 'Error']);
  assert.equal(w.errors.at(-1), LINK_TEXT.otherVersion);
  assert.equal(w.link.send('Snapshot', {}), false);
  assert.equal(w.link.send('Submit', { requestId: 'r', text: 'hi' }), true);
  assert.deepEqual(w.last().sent.at(-1), { p: 1, t: 'Submit', requestId: 'r', text: 'hi' });
  w.last().frame({ t: 'Error', code: 'Busy' });
  assert.equal(w.errors.at(-1), 'Busy');
  assert.equal(w.credential, STORED);
});
