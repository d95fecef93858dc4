// Kyv answers a web client itself, with no desktop page open: a real `kyv`
// whose model server is the fake one, and a WebSocket client written here
// that pairs on the command port as the web client does (TLS checked against
// Kyv's authority) and speaks the phone's frames. No browser runs. Beside
// the protocol's course: a long answer's frames stay small until the whole
// comes, a Resync after an answer of megabytes still gets its snapshot, a
// flood of Fetches answered in order, the signs of life while a request
// runs, and a revocation, by either command, that ends it all.
//
// Run by ctest: node phone_answers.test.mjs <path of kyv> <folder of the fake executables>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { callKyv, pairWebClient, startKyvWithModels } from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);

// Runs `body({home, models, client, deviceId})` with a real `kyv` whose model
// server is the fake one started with `modelArgs`, and a client paired with
// it as the web client pairs; ends both whatever `body` did.
async function withPairedClient(prefix, modelArgs, body) {
  const kyv = await startKyvWithModels(kyvBinary, fakeBinDir, prefix, modelArgs);
  let client;
  try {
    let deviceId;
    ({ client, deviceId } = await pairWebClient(kyvBinary, kyv.home.path));
    await body({ ...kyv, client, deviceId });
  } finally {
    client?.close();
    await kyv.stop();
  }
}

test('a web client gets a snapshot, an Ack and the answer, Busy while Kyv works, and CANCELLED', () =>
  withPairedClient(
    'kyv-phone-answers-',
    ['--say-held', 'qwen3:14b'],
    async ({ home, models, client, deviceId }) => {
      client.send({ t: 'Resync', lastSeenVersion: 0 });
      assert.deepEqual(await client.next('the snapshot'), {
        p: 1,
        t: 'Snapshot',
        snapshot: { version: 0, request: null, lastSettled: null, settledHistory: [] },
      });

      // Refusals: an empty text, a text longer than a turn takes, and a second
      // Submit while the first runs (the model server holds it after its first
      // piece). Answer, Approve and a Cancel of another request get no reply:
      // the Snapshot of the Resync after them is the next frame.
      client.send({ t: 'Submit', requestId: 'r0', text: '   ' });
      assert.deepEqual(await client.next('the Ack of an empty text'), {
        p: 1,
        t: 'Ack',
        accepted: false,
        reason: 'Malformed',
      });
      client.send({ t: 'Submit', requestId: 'r0', text: 'é'.repeat(4001) });
      assert.deepEqual(await client.next('the Ack of a text too long'), {
        p: 1,
        t: 'Ack',
        accepted: false,
        reason: 'TooLong',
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
      assert.deepEqual(await client.next('the Busy Ack'), {
        p: 1,
        t: 'Ack',
        accepted: false,
        reason: 'Busy',
      });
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

      // Cancel ends the turn the model still holds: one terminal event, with
      // what was said before it.
      client.send({ t: 'Cancel', requestId: 'r1' });
      const cancelled = await client.next('CANCELLED');
      const stopped = {
        requestId: 'r1',
        event: 'CANCELLED',
        task: { ...task, state: 'CANCELLED', response: { voiced: false, message: 'Still' } },
      };
      assert.deepEqual(cancelled, {
        p: 1,
        t: 'Event',
        version: working.version + 1,
        event: { kind: 'CANCELLED', requestId: 'r1', task: stopped.task },
      });
      models.release();

      // The next request is answered in full.
      models.release();
      client.send({ t: 'Submit', requestId: 'r3', text: 'again' });
      assert.deepEqual(await client.next('the second Ack'), { p: 1, t: 'Ack', accepted: true });
      let last = await client.next('the end of the turn');
      while (last.event.kind !== 'RESPONDED') {
        assert.match(last.event.kind, /^Task(Created|Working)$/);
        last = await client.next('the end of the turn');
      }
      assert.equal(last.event.task.response.message, 'Still thinking.');
      const responded = { requestId: 'r3', event: 'RESPONDED', task: last.event.task };

      // A version from elsewhere is reset first; the history holds both.
      client.send({ t: 'Resync', lastSeenVersion: last.version + 10 });
      assert.deepEqual(await client.next('ResyncRequired'), { p: 1, t: 'Error', code: 'ResyncRequired' });
      assert.deepEqual(await client.next('the snapshot after the turns'), {
        p: 1,
        t: 'Snapshot',
        snapshot: {
          version: last.version,
          request: null,
          lastSettled: { requestId: 'r3', event: 'RESPONDED' },
          settledHistory: [stopped, responded],
        },
      });
      // The desktop's own view of the phone is the same.
      const [exchanges] = await callKyv(kyvBinary, home.path, 'remote_exchanges');
      assert.equal(exchanges.deviceId, deviceId);
      assert.deepEqual(exchanges.snapshot.settledHistory, [stopped, responded]);
      // One generation for each accepted Submit.
      assert.equal(await models.generations(), 2);
    },
  ));

// Kyv's words for a request its phone was revoked in the middle of.
const REVOKED = 'This phone was revoked on the desktop, so Kyv stopped the request.';
// The most of an answer a TaskWorking or a Snapshot carries.
const CARRIED = 16 * 1024;

// Twice that and more would not fit one frame as the snapshot held it.
const LONG = 9 * 1024 * 1024;
// An answer of a few pieces, and Fetches of them that together ask for far
// more than a connection may hold unsent.
const FLOODED = 4 * 1024 * 1024;
const FLOOD = 186;
const FLOOD_READS_AFTER_MS = 2000;

test('a long answer goes out as its beginning while it runs and whole at its end; a Resync after it gets a snapshot, and the rest is fetched', () =>
  withPairedClient('kyv-phone-long-', ['--say-long', String(LONG), 'qwen3:14b'], async ({ client }) => {
    client.send({ t: 'Resync', lastSeenVersion: 0 });
    await client.next('the snapshot');
    client.send({ t: 'Submit', requestId: 'r1', text: 'long please' });
    assert.deepEqual(await client.next('the Ack'), { p: 1, t: 'Ack', accepted: true });
    let working = 0;
    let last = await client.next('TaskCreated');
    while (!['RESPONDED', 'FAILED', 'CANCELLED'].includes(last.event?.kind)) {
      if (last.event?.kind === 'TaskWorking') {
        const { message, cut } = last.event.task.response;
        assert.ok(message.length <= CARRIED, `a TaskWorking of ${message.length} characters`);
        assert.ok(cut !== true || message.length === CARRIED, `cut at ${message.length}`);
        working += JSON.stringify(last).length;
      }
      last = await client.next('the end of the answer');
    }
    assert.equal(last.event.kind, 'RESPONDED');
    const answer = last.event.task.response;
    assert.equal(answer.message.length, LONG);
    assert.equal(answer.cut, undefined);
    assert.ok(working < 128 * 1024, `${working} bytes of TaskWorking for ${LONG} bytes of answer`);

    // The snapshot carries that answer once, cut; the rest comes by Fetch.
    client.send({ t: 'Resync', lastSeenVersion: last.version });
    const { snapshot } = await client.next('the snapshot after the long answer');
    const carried = { voiced: false, message: 'A'.repeat(CARRIED), cut: true };
    assert.deepEqual(snapshot.lastSettled, { requestId: 'r1', event: 'RESPONDED' });
    assert.deepEqual(
      snapshot.settledHistory.map((s) => s.task.response),
      [carried],
    );
    assert.ok(JSON.stringify(snapshot).length < 2 * CARRIED, `${JSON.stringify(snapshot).length} bytes`);
    let whole = '';
    for (let from = 0; from !== null;) {
      client.send({ t: 'Fetch', requestId: 'r1', from });
      const text = await client.next('a piece of the answer');
      assert.equal(text.t, 'Text');
      assert.equal(text.from, from);
      whole += text.text;
      from = text.next;
    }
    assert.equal(whole, answer.message);
    client.send({ t: 'Fetch', requestId: 'r0' });
    assert.deepEqual(await client.next('the answer to a Fetch of nothing'), {
      p: 1,
      t: 'Text',
      requestId: 'r0',
      missing: true,
    });
  }));

test('a phone that asks for an answer faster than it reads is answered in order, and stays connected', () =>
  withPairedClient('kyv-phone-flood-', ['--say-long', String(FLOODED), 'qwen3:14b'], async ({ client }) => {
    client.send({ t: 'Resync', lastSeenVersion: 0 });
    await client.next('the snapshot');
    client.send({ t: 'Submit', requestId: 'r1', text: 'long please' });
    let last = await client.next('the Ack');
    while (last.event?.kind !== 'RESPONDED') last = await client.next('the end of the answer');

    // The pieces of the answer, asked for over and over, well past what may
    // wait to be written, while the phone reads nothing for a while.
    const starts = [];
    for (let from = 0; from !== null;) {
      client.send({ t: 'Fetch', requestId: 'r1', from });
      const text = await client.next('a piece of the answer');
      starts.push(from);
      from = text.next;
    }
    const asked = Array.from({ length: FLOOD }, (_, i) => starts[i % starts.length]);
    client.pause();
    for (const from of asked) client.send({ t: 'Fetch', requestId: 'r1', from });
    // Time for Kyv to take the Fetches as fast as it would: the phone reads
    // afterwards whatever came of them.
    await new Promise((resolve) => setTimeout(resolve, FLOOD_READS_AFTER_MS));
    client.resume();
    for (const [i, from] of asked.entries()) {
      const text = await client.next(`the answer to Fetch ${i + 1} of ${FLOOD}`);
      assert.equal(text.t, 'Text');
      assert.equal(text.from, from);
    }
    client.send({ t: 'Resync', lastSeenVersion: last.version });
    assert.equal((await client.next('the snapshot after the flood')).t, 'Snapshot');
  }));

// Either command that revokes a device cuts the phone off at once.
for (const revoke of ['remote_revoke', 'mobile_revoke_device'])
  test(`while a request runs Kyv sends signs of life; once the phone is revoked (${revoke}) it is sent nothing more and the request fails for the record`, () =>
    withPairedClient(
      'kyv-phone-revoked-',
      ['--say-held', 'qwen3:14b'],
      async ({ home, models, client, deviceId }) => {
        client.send({ t: 'Resync', lastSeenVersion: 0 });
        await client.next('the snapshot');
        client.send({ t: 'Submit', requestId: 'r1', text: 'hold on' });
        assert.deepEqual(await client.next('the Ack'), { p: 1, t: 'Ack', accepted: true });
        let frame = await client.next('TaskCreated');
        while (frame.event?.task?.response?.message !== 'Still') frame = await client.next('the first piece');
        // The model holds the rest back: Kyv says it still works on it.
        for (let i = 0; i < 2; i += 1)
          assert.deepEqual(await client.next('a sign of life'), { p: 1, t: 'Alive' });

        // Once the revoke has answered, the model going on reaches the phone no more.
        assert.equal(await callKyv(kyvBinary, home.path, revoke, { deviceId }), true);
        models.release();
        const after = await client.closed();
        assert.deepEqual(
          after.filter((f) => f.t !== 'Alive'),
          [{ p: 1, t: 'Error', code: 'Revoked' }],
        );
        const [{ snapshot }] = await callKyv(kyvBinary, home.path, 'remote_exchanges');
        assert.equal(snapshot.request, null);
        assert.deepEqual(snapshot.lastSettled, { requestId: 'r1', event: 'FAILED' });
        assert.deepEqual(snapshot.settledHistory.at(-1).task.response, { voiced: false, message: REVOKED });
      },
    ));
