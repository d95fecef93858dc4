// Kyv answers a web client itself, with no desktop page open: a real `kyv`
// whose model server is the fake one, and a WebSocket client written here
// that pairs on the command port as the web client does (TLS checked against
// Kyv's authority) and speaks the phone's frames. No browser runs.
//
// Run by ctest: node phone_answers.test.mjs <path of kyv> <folder of the fake executables>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { callKyv, pairWebClient, startKyv, startModelServer, tempFolder } from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);

test('a web client gets a snapshot, an Ack and the answer, Busy while Kyv works, and CANCELLED', async () => {
  const home = tempFolder('kyv-phone-answers-');
  const models = startModelServer(fakeBinDir, ['--say-held', 'qwen3:14b']);
  const kyv = startKyv(kyvBinary, home.path);
  let client;
  try {
    await kyv.pageUrl;
    await callKyv(kyvBinary, home.path, 'settings_set', {
      key: 'runtime.endpoint',
      value: await models.endpoint,
    });

    // Pairing as the web client does.
    let deviceId;
    ({ client, deviceId } = await pairWebClient(kyvBinary, home.path));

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
        lastSettled: responded,
        settledHistory: [stopped, responded],
      },
    });
    // The desktop's own view of the phone is the same.
    const [exchanges] = await callKyv(kyvBinary, home.path, 'remote_exchanges');
    assert.equal(exchanges.deviceId, deviceId);
    assert.deepEqual(exchanges.snapshot.settledHistory, [stopped, responded]);
    // One generation for each accepted Submit.
    assert.equal(await models.generations(), 2);
  } finally {
    client?.close();
    kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    await models.stop();
    home.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
});
