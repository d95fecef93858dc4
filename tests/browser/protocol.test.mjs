// The phone page's protocol module in node: the fragment's parameters, the
// frames the page may send and how long a text may be, the reconnect back-off, the
// submit gate, the protocol state Kyv's frames build, the watch on Kyv's signs
// of life and the fetching of an answer Kyv sent cut.
//
// Run by ctest: node protocol.test.mjs (the arguments ctest adds are unused).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  QUIET_MS,
  SUBMIT_CHARS,
  createFetches,
  createQuietWatch,
  createReconnectPolicy,
  createStore,
  createSubmitGate,
  frameText,
  groupFingerprint,
  isCut,
  readParams,
  stripSecret,
  tooLong,
} from '../../src/remote/assets/protocol.mjs';

test('the fragment is read piece by piece, and the secret is dropped from it alone', () => {
  const params = [
    ['#fp=ab&s=x=y', { fp: 'ab', s: 'x' }],
    ['#a&=b&c=%41%20', { a: '', c: 'A ' }],
    ['s=%E0%A4%A&p=9', { s: '%E0%A4%A', p: '9' }],
    ['', {}],
    [undefined, {}],
  ];
  for (const [hash, expected] of params) assert.deepEqual({ ...readParams(hash) }, expected, String(hash));
  assert.equal(Object.getPrototypeOf(readParams('#constructor=1')), null);

  const stripped = [
    ['#fp=ab&s=x&p=9', '#fp=ab&p=9'],
    ['#s=x', ''],
    ['#%73=x&p=1', '#p=1'],
    ['', ''],
  ];
  for (const [hash, expected] of stripped) assert.equal(stripSecret(hash), expected, hash);

  assert.equal(groupFingerprint('ab12cd'), 'AB:12:CD');
  assert.equal(groupFingerprint(''), '—');
  assert.equal(groupFingerprint(undefined), '—');
});

test('frames carry the protocol version first, and desktop-only types are never written', () => {
  assert.equal(frameText('Resync', { lastSeenVersion: 3 }), '{"p":1,"t":"Resync","lastSeenVersion":3}');
  for (const type of ['Event', 'Snapshot', 'Ack', 'Error', 'Authed', 'Paired']) {
    assert.equal(frameText(type, {}), null, type);
  }
});

test('reconnects back off 1, 2, 4, 8, 15 and 15 seconds and start again at 1 after an open', () => {
  const policy = createReconnectPolicy();
  assert.deepEqual(
    Array.from({ length: 6 }, () => policy.next()),
    [1000, 2000, 4000, 8000, 15000, 15000],
  );
  policy.reset();
  assert.equal(policy.next(), 1000);
  assert.equal(policy.peek(), 2000);
});

test('the submit gate lets one submission through until it is released', () => {
  const gate = createSubmitGate();
  assert.equal(gate.busy(), false);
  assert.equal(gate.take(), true);
  assert.equal(gate.take(), false);
  assert.equal(gate.busy(), true);
  gate.release();
  assert.equal(gate.take(), true);
});

const task = (rawInput) => ({ rawInput, state: 'COMPLETED' });

test('snapshots at or above the held version apply; events must be newer', () => {
  const store = createStore();
  assert.equal(store.applySnapshot({ request: null }), false, 'no version');
  assert.equal(
    store.applySnapshot({ version: 5, request: { requestId: 'r1', prompts: [{ promptId: 'q' }, 7] } }),
    true,
  );
  assert.deepEqual(store.getState().prompts, [{ promptId: 'q' }]);
  assert.equal(store.applySnapshot({ version: 4 }), false, 'older');
  assert.equal(
    store.applySnapshot({ version: 5, settledHistory: [{ requestId: 'r0' }, 'junk'] }),
    true,
    'equal',
  );
  assert.deepEqual(store.getState(), {
    version: 5,
    request: null,
    prompts: [],
    lastSettled: null,
    settledHistory: [{ requestId: 'r0' }],
  });

  assert.equal(store.applyEvent(5, { kind: 'TaskCreated', requestId: 'r2' }), false, 'equal version');
  assert.equal(store.applyEvent('6', { kind: 'TaskCreated', requestId: 'r2' }), false, 'not a number');
  assert.equal(store.applyEvent(6, null), false, 'no event');
  assert.equal(store.getState().version, 5);

  // ResyncRequired: the next snapshot applies whatever its version.
  store.forgetVersion();
  assert.equal(store.applySnapshot({ version: 1 }), true);
});

test('a snapshot that names its last settled request holds that entry of its history', () => {
  const responded = { requestId: 'r2', event: 'RESPONDED', task: task('hi') };
  const history = [{ requestId: 'r1', event: 'FAILED', task: task('before') }, responded];
  const cases = [
    [{ requestId: 'r2', event: 'RESPONDED' }, responded],
    [responded, responded],
    [
      { requestId: 'r9', event: 'RESPONDED' },
      { requestId: 'r9', event: 'RESPONDED', task: null },
    ],
    [null, null],
  ];
  for (const [lastSettled, held] of cases) {
    const store = createStore();
    assert.equal(
      store.applySnapshot({ version: 3, request: null, lastSettled, settledHistory: history }),
      true,
    );
    assert.deepEqual(store.getState().lastSettled, held, JSON.stringify(lastSettled));
    assert.deepEqual(store.getState().settledHistory, history);
  }
});

test('events move a request through its prompts to a settled entry', () => {
  const store = createStore();
  const steps = [
    [{ kind: 'TaskCreated', requestId: 'r1' }, (s) => assert.equal(s.request.cancellable, true)],
    [{ kind: 'TaskWorking', task: task('hi') }, (s) => assert.deepEqual(s.request.task, task('hi'))],
    [
      { kind: 'TaskNeedsApproval', promptId: 'a1', task: task('hi') },
      (s) => assert.deepEqual(s.prompts, [{ promptId: 'a1', kind: 'approval', task: task('hi') }]),
    ],
    [
      { kind: 'TaskNeedsClarification', promptId: 'c1' },
      (s) => assert.deepEqual(s.prompts, [{ promptId: 'c1', kind: 'clarification', question: '' }]),
    ],
    [{ kind: 'PromptResolved', promptId: 'c1' }, (s) => assert.deepEqual(s.prompts, [])],
    [
      { kind: 'TaskCompleted', requestId: 'r1', task: task('hi') },
      (s) => {
        assert.equal(s.request, null);
        assert.deepEqual(s.lastSettled, { requestId: 'r1', event: 'TaskCompleted', task: task('hi') });
      },
    ],
    [{ kind: 'TaskCreated', requestId: 'r2' }, (s) => assert.equal(s.request.requestId, 'r2')],
    [{ kind: 'RequestErrored' }, (s) => assert.equal(s.request, null)],
  ];
  steps.forEach(([event, check], i) => {
    assert.equal(store.applyEvent(i + 1, event), true, event.kind);
    check(store.getState());
  });

  // The history keeps the last 16 settled requests, oldest first.
  for (let n = 0; n < 20; n++) store.applyEvent(100 + n, { kind: 'TaskFailed', requestId: `f${n}` });
  const history = store.getState().settledHistory;
  assert.equal(history.length, 16);
  assert.equal(history[0].requestId, 'f4');
  assert.equal(history.at(-1).requestId, 'f19');
});

test('a request still held when the connection is lost for good ends with the reason, until Kyv says more', () => {
  const store = createStore();
  assert.equal(store.endRequest('gone'), false, 'no request');
  store.applyEvent(1, { kind: 'TaskCreated', requestId: 'r1' });
  store.applyEvent(2, { kind: 'TaskWorking', requestId: 'r1', task: task('hi') });
  assert.equal(store.endRequest('gone'), true);
  const ended = {
    requestId: 'r1',
    event: 'FAILED',
    task: { rawInput: 'hi', state: 'FAILED', response: { voiced: false, message: 'gone' } },
  };
  assert.deepEqual(store.getState(), {
    version: 2,
    request: null,
    prompts: [],
    lastSettled: ended,
    settledHistory: [ended],
  });
  // Kyv's own state, at the same version, replaces it.
  const request = { requestId: 'r1', settled: false, cancellable: true, task: task('hi'), prompts: [] };
  assert.equal(store.applySnapshot({ version: 2, request, lastSettled: null, settledHistory: [] }), true);
  assert.equal(store.getState().request.requestId, 'r1');
});

test('a text longer than a turn takes is found by its characters', () => {
  assert.equal(tooLong('a'.repeat(SUBMIT_CHARS)), false);
  assert.equal(tooLong('a'.repeat(SUBMIT_CHARS + 1)), true);
  // Characters, not UTF-16 units: each of these is two.
  assert.equal(tooLong('😀'.repeat(SUBMIT_CHARS)), false);
  assert.equal(tooLong('😀'.repeat(SUBMIT_CHARS + 1)), true);
  assert.equal(tooLong('A'.repeat(1024 * 1024)), true);
});

// Timers the test moves on by hand: `run(ms)` fires what comes due.
function handTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) {
      pending.set(next, { fn, at: now + ms });
      return next++;
    },
    clearTimeout: (id) => pending.delete(id),
    run(ms) {
      now += ms;
      for (const [id, timer] of [...pending].sort((a, b) => a[1].at - b[1].at)) {
        if (timer.at > now) continue;
        pending.delete(id);
        timer.fn();
      }
    },
    pending: () => pending.size,
  };
}

test('Kyv silent for six seconds while a request runs is told once, and taken back when it is heard', () => {
  assert.ok(QUIET_MS <= 10000 - 2000, 'told within 10 s though Kyv speaks every 2 s');
  const timers = handTimers();
  const said = [];
  const watch = createQuietWatch(
    timers,
    () => said.push('quiet'),
    () => said.push('heard'),
  );
  // Not watched: silence says nothing.
  watch.heard();
  timers.run(60000);
  assert.deepEqual(said, []);
  // Watched: each frame starts the count again.
  watch.watch(true);
  for (let i = 0; i < 10; i += 1) {
    timers.run(QUIET_MS - 1);
    watch.heard();
  }
  assert.deepEqual(said, []);
  timers.run(QUIET_MS - 1);
  assert.deepEqual(said, []);
  timers.run(1);
  assert.deepEqual(said, ['quiet']);
  assert.equal(watch.quiet(), true);
  timers.run(60000);
  assert.deepEqual(said, ['quiet']);
  watch.heard();
  assert.deepEqual(said, ['quiet', 'heard']);
  // The request ends: nothing is watched any more.
  watch.watch(false);
  assert.equal(timers.pending(), 0);
  timers.run(60000);
  assert.deepEqual(said, ['quiet', 'heard']);
});

test('an answer sent cut is fetched piece by piece, and a fetch ends when Kyv has no more or the connection ends', async () => {
  const sent = [];
  let open = true;
  const fetches = createFetches(
    (type, fields) => {
      if (!open) return false;
      sent.push({ t: type, ...fields });
      return true;
    },
    { missing: 'missing', closed: 'closed' },
  );
  assert.equal(isCut({ response: { message: 'a', cut: true } }), true);
  assert.equal(isCut({ response: { message: 'a' } }), false);
  assert.equal(isCut(null), false);

  const whole = fetches.fetch('r1');
  assert.equal(fetches.fetch('r1'), whole, 'one fetch per request at a time');
  assert.deepEqual(sent, [{ t: 'Fetch', requestId: 'r1', from: 0 }]);
  fetches.heard({ t: 'Text', requestId: 'other', from: 0, text: 'x', next: null });
  fetches.heard({ t: 'Text', requestId: 'r1', from: 0, text: 'Hé', next: 3 });
  assert.deepEqual(sent.at(-1), { t: 'Fetch', requestId: 'r1', from: 3 });
  fetches.heard({ t: 'Text', requestId: 'r1', from: 3, text: 'llo 😀', next: null });
  assert.equal(await whole, 'Héllo 😀');

  const gone = fetches.fetch('r2');
  fetches.heard({ t: 'Text', requestId: 'r2', missing: true });
  await assert.rejects(gone, { message: 'missing' });

  const cutShort = fetches.fetch('r3');
  fetches.heard({ t: 'Text', requestId: 'r3', from: 0, text: 'part', next: 4 });
  fetches.closed();
  await assert.rejects(cutShort, { message: 'closed' });
  open = false;
  await assert.rejects(fetches.fetch('r4'), { message: 'closed' });
});
