// Kyv's entry page: how its start went and whether it can think yet, a
// conversation with the assistant, the answers to a phone paired through the
// web client, and the events, all over the IPC gateway.
'use strict';

const TOKEN_KEY = 'kyv.gateway.token';

const byId = (id) => document.getElementById(id);

// What the page knows of the Kyv it talks to.
const page = {
  token: null,
  socket: null,
  connected: false, // the event socket is open
  disconnected: false, // Kyv went away while the page was open
  boot: null, // the reply of boot_health
  readiness: null, // the reply of setup_readiness, or { error }
  unreachable: null, // why the page cannot talk to Kyv at all
  checking: false, // a readiness check is under way
  looking: false, // a look is under way
  stepRunning: false, // the button of a guidance step is at work
};

// How often the page asks how an install goes.
const INSTALL_POLL_MS = 1000;

// The model server by the name Kyv's own texts give it.
const RUNTIME_NAME = 'Ollama';

// The model server's states and the screen's stages as a person reads them;
// the raw word stays in the tooltip (and in the events).
const RUNTIME_WORDS = {
  NOT_INSTALLED: 'not installed',
  NOT_RUNNING: 'installed, not running',
  STARTING: 'starting',
  UNREACHABLE: 'running, but not at this address',
  MISCONFIGURED: 'another program holds this address',
  MODEL_MISSING: 'running, without the thinking model',
  DOWNLOADING: 'downloading a model',
  LOADING: 'loading a model',
  READY: 'ready',
  GENERATING: 'working',
  FAILED: 'its last model task failed',
};
const SCREEN_WORDS = {
  INACTIVE: 'nobody may look at it',
  GRANTED: 'not being looked at',
  CAPTURING: 'a screenshot is being taken',
  ANALYZING: 'a screenshot is being read',
  FAILED: 'the last look failed',
};
const inWords = (words, raw) => (Object.hasOwn(words, raw) ? words[raw] : String(raw));

// Turns still streaming, by stream id: the exchange each one answers.
const running = new Map();

// The token travels in the address fragment, which the browser never sends.
// It is kept for this tab only and taken out of the address bar at once.
function takeToken() {
  const match = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem(TOKEN_KEY, match[1]);
    history.replaceState(null, '', location.pathname + location.search);
    return match[1];
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

// Calls a command; resolves with its reply or rejects with its error text.
// A request that reaches no Kyv at all means that it went away.
async function invoke(command, args = {}) {
  let response;
  try {
    response = await fetch('/invoke/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + page.token, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      cache: 'no-store',
    });
  } catch {
    if (page.connected) showDisconnected();
    throw new Error('Kyv did not answer');
  }
  const body = await response.json();
  if (!response.ok) throw new Error(typeof body === 'string' ? body : JSON.stringify(body));
  return body;
}

// Why Send and Look wait, or null: an answer needs a model server that can
// think, and only the readiness report tells whether it can.
function sayWaitsFor() {
  if (!page.readiness) return 'Send and Look wait until Kyv has checked its model server…';
  if (page.readiness.ready === true) return null;
  if (page.readiness.error)
    return 'Send and Look wait until Kyv can think: it could not check its model server. Press Re-check to try again.';
  return (
    'Send and Look wait until Kyv can think: its model server is not ready. ' +
    'Do what the steps above say, then press Re-check.'
  );
}

function updateControls() {
  const live = page.connected && !page.disconnected;
  const waits = live ? sayWaitsFor() : null;
  const send = byId('say-send');
  send.disabled = !live || waits !== null;
  if (waits === null) send.removeAttribute('title');
  else send.title = waits;
  const wait = byId('say-wait');
  wait.hidden = waits === null;
  wait.textContent = waits ?? '';
  byId('say-look').disabled = !live || waits !== null || page.looking;
  byId('say-stop').disabled = !live || running.size === 0;
  byId('readiness-recheck').disabled = !live || page.checking;
  const stepButton = byId('readiness-step-button');
  if (stepButton) stepButton.disabled = !live || page.stepRunning;
}

// The banner: green only when the start went well and the model server is
// ready; until both are known it says that it is asking.
function showBanner() {
  if (page.disconnected) return;
  const status = byId('health');
  if (page.unreachable) {
    status.dataset.state = 'unreachable';
    status.textContent = page.unreachable;
  } else if (!page.boot || !page.readiness) {
    status.dataset.state = 'pending';
    status.textContent = 'Asking Kyv how its start went…';
  } else if (page.boot.failures.length > 0) {
    status.dataset.state = 'degraded';
    status.textContent = `Kyv started, but ${page.boot.failures.length} part(s) of its start failed:`;
  } else if (!page.readiness.ready) {
    status.dataset.state = 'setup';
    status.textContent = 'Kyv started, but it cannot think yet: its model server is not ready.';
  } else {
    status.dataset.state = 'healthy';
    status.textContent = 'Kyv started without problems.';
  }
}

function showBootHealth(health) {
  page.boot = health;
  const list = byId('failures');
  list.replaceChildren();
  for (const failure of health.failures) {
    const item = document.createElement('li');
    const summary = document.createElement('div');
    summary.textContent = failure.summary;
    const technical = document.createElement('div');
    technical.className = 'technical';
    technical.textContent = `${failure.kind}: ${failure.technical}`;
    item.append(summary, technical);
    list.append(item);
  }
  byId('log-path').textContent = health.logPath
    ? `Start-up log: ${health.logPath}`
    : 'No start-up log on this machine.';
  showBanner();
}

// Fills `element` with `text`, then the command line it names and its link.
function writeAdvice(element, text, command, url) {
  element.replaceChildren(text);
  if (command) {
    const code = document.createElement('code');
    code.textContent = command;
    element.append(' ', code);
  }
  if (url) {
    const link = document.createElement('a');
    link.href = url;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    link.textContent = url;
    element.append(' ', link);
  }
}

// The buttons of the steps Kyv carries out itself, by the state whose step
// names them: the button's label and what pressing it does.
const STEP_BUTTONS = {
  NOT_RUNNING: { label: `Start ${RUNTIME_NAME}`, press: () => startRuntime() },
  MODEL_MISSING: { label: 'Install', press: (state) => installModel(state.model) },
};

// One step of the guidance: its text, the command it names, its link, and
// the button it names when Kyv carries the step out.
function guidanceStep(step, state) {
  const item = document.createElement('li');
  writeAdvice(item, step.text, step.command, step.url);
  if (step.kyvDoesThis && Object.hasOwn(STEP_BUTTONS, state.state)) {
    const { label, press } = STEP_BUTTONS[state.state];
    const button = document.createElement('button');
    button.type = 'button';
    button.id = 'readiness-step-button';
    button.textContent = label;
    button.addEventListener('click', () => press(state));
    item.append(button);
  }
  return item;
}

// While the model server is not ready: its state and what to do, step by step.
function showReadiness(readiness) {
  page.readiness = readiness;
  const section = byId('readiness');
  section.hidden = readiness.ready === true || page.unreachable !== null;
  const steps = byId('readiness-steps');
  steps.replaceChildren();
  const stateLine = byId('readiness-state');
  if (readiness.error) {
    section.dataset.state = '';
    byId('readiness-headline').textContent = `Kyv could not check its model server: ${readiness.error}`;
    stateLine.textContent = '';
    stateLine.removeAttribute('title');
    byId('readiness-caveat').textContent = '';
    byId('readiness-recheck-note').textContent = '';
  } else if (!readiness.ready) {
    const guidance = readiness.guidance;
    section.dataset.state = readiness.state.state;
    byId('readiness-headline').textContent = guidance.headline;
    const state = readiness.state.state;
    stateLine.textContent = `Model server (${readiness.endpoint}): ${inWords(RUNTIME_WORDS, state)}. ${readiness.stateDetail}`;
    stateLine.title = state;
    steps.append(...guidance.steps.map((step) => guidanceStep(step, readiness.state)));
    byId('readiness-caveat').textContent = guidance.caveat;
    byId('readiness-recheck-note').textContent = guidance.recheck ?? '';
    if (state === 'MODEL_MISSING') followRunningInstall(readiness.state.model);
  }
  showBanner();
  updateControls();
}

// A size in bytes as the readiness texts write it: B below a megabyte, MB
// below a gigabyte, then GB with one decimal.
function byteSize(n) {
  if (n < 1e6) return `${Math.round(n)} B`;
  if (n < 1e9) return `${Math.round(n / 1e6)} MB`;
  return `${(n / 1e9).toFixed(1)} GB`;
}

function describeInstall(job) {
  switch (job.phase) {
    case 'RUNNING':
      return job.totalBytes > 0
        ? `Installing ${job.model}: ${job.status} — ${byteSize(job.completedBytes)} of ${byteSize(job.totalBytes)}`
        : `Installing ${job.model}: ${job.status}…`;
    case 'DONE':
      return `${job.model} is installed.`;
    case 'CANCELLED':
      return `The install of ${job.model} was stopped.`;
    default:
      return `The install of ${job.model} failed: ${job.error ?? job.status}`;
  }
}

// The line under the steps: what the button of a step is doing, or how it
// ended; `advice` adds what to do next ({summary, command, url}) and
// `technical` the technical line.
function showProgress(text, { advice = null, technical = null } = {}) {
  const line = byId('step-progress');
  line.hidden = text === '';
  writeAdvice(line, advice ? `${text} ${advice.summary}` : text, advice?.command, advice?.url);
  if (technical) {
    const detail = document.createElement('span');
    detail.className = 'technical';
    detail.textContent = technical;
    line.append(document.createElement('br'), detail);
  }
}

// Runs the button of a guidance step: one at a time, the button waiting
// meanwhile. `work()` resolves true once the step did something, false when
// there was nothing to do; after something was done the page checks again
// whether Kyv can think. An error `work()` throws is shown as `failed(text)`.
async function runStep(work, failed) {
  if (page.stepRunning) return;
  page.stepRunning = true;
  updateControls();
  let done = false;
  try {
    done = await work();
  } catch (error) {
    if (!page.disconnected) showProgress(failed(error.message));
  } finally {
    page.stepRunning = false;
    updateControls();
  }
  if (done && !page.disconnected) await checkReadiness();
}

// Follows the install job `job` (of the models commands, which tell how a
// job goes only when asked) until it ends; resolves true then, false when
// Kyv went away first.
async function followInstall(job) {
  for (;;) {
    showProgress(describeInstall(job));
    if (job.phase !== 'RUNNING') return true;
    await new Promise((resolve) => setTimeout(resolve, INSTALL_POLL_MS));
    if (page.disconnected) return false;
    const id = job.id;
    job = (await invoke('models_jobs')).find((j) => j.id === id);
    if (!job) throw new Error('Kyv no longer lists that install. Press Re-check.');
  }
}

// The Install button: the models commands fetch the model into the model
// server as a job, which the page follows.
function installModel(model) {
  runStep(
    async () => {
      showProgress(`Installing ${model}: starting…`);
      return followInstall(await invoke('models_install', { model }));
    },
    (message) => `Kyv could not install ${model}: ${message}`,
  );
}

// An install of the missing model already under way (the page was opened
// again while it ran) is followed rather than offered again.
function followRunningInstall(model) {
  const running = (job) => job.kind === 'INSTALL' && job.model === model && job.phase === 'RUNNING';
  runStep(
    async () => {
      const job = (await invoke('models_jobs')).find(running);
      return job ? followInstall(job) : false;
    },
    (message) => `Kyv could not tell how the install of ${model} goes: ${message}`,
  );
}

// The Start button: Kyv starts the model server it found and waits until it
// answers, or gives up after half a minute; the reply says what came of it.
function startRuntime() {
  runStep(
    async () => {
      showProgress(`Starting ${RUNTIME_NAME}: Kyv waits until it answers…`);
      const started = await invoke('setup_start_runtime');
      showProgress(started.detail, { advice: started.remedy, technical: started.technical });
      return true;
    },
    (message) => `Kyv could not start ${RUNTIME_NAME}: ${message}`,
  );
}

async function checkReadiness() {
  page.checking = true;
  updateControls();
  try {
    showReadiness(await invoke('setup_readiness'));
  } catch (error) {
    if (!page.disconnected) showReadiness({ ready: false, error: error.message });
  } finally {
    page.checking = false;
    updateControls();
  }
}

function showUnreachable(text) {
  page.unreachable = text;
  byId('readiness').hidden = true;
  showBanner();
}

// Kyv stopped or restarted (a restarted Kyv listens on a new address with a
// new token): nothing on this page reaches it any more, and the page says so
// and how to come back, instead of keeping a banner that no longer holds.
function showDisconnected() {
  if (page.disconnected) return;
  page.disconnected = true;
  page.connected = false;
  const status = byId('health');
  status.dataset.state = 'disconnected';
  status.textContent = 'Disconnected: Kyv stopped or restarted, and this page no longer reaches it.';
  const reopen = byId('reopen');
  reopen.hidden = false;
  reopen.textContent =
    'Start Kyv again if it stopped (make run, or systemctl --user start kyv ' +
    'when it runs in the background), then open the address it prints; while it runs, ' +
    'kyv page prints that address. Opened through it, this page connects again.';
  byId('readiness').hidden = true;
  for (const exchange of running.values()) endTurn(exchange, 'Kyv went away before it answered.');
  running.clear();
  updateControls();
}

// The conversation: every exchange stays on the page while it is open, the
// operator's words above Kyv's answer.
// `from` is 'phone' for what a paired phone said.
function addExchange(said, state, from = 'page') {
  const item = document.createElement('li');
  item.className = 'exchange';
  item.dataset.state = state;
  item.dataset.from = from;
  const words = document.createElement('p');
  words.className = 'said';
  words.textContent = said;
  const answer = document.createElement('p');
  answer.className = 'answer';
  const outcome = document.createElement('p');
  outcome.className = 'outcome';
  item.append(words, answer, outcome);
  byId('exchanges').append(item);
  item.scrollIntoView({ block: 'nearest' });
  return { item, answer, outcome };
}

// A fresh stream id: 16 random bytes in hexadecimal.
function newStreamId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function describeOutcome(thought) {
  switch (thought.outcome) {
    case 'SPOKE':
      return `Kyv answered with ${thought.model}.`;
    case 'UNAVAILABLE':
    case 'NO_ANSWER':
      return `Kyv could not answer: ${thought.reason}`;
    case 'MODEL_BUSY':
      return `The model is busy${thought.holder ? ` with ${thought.holder}` : ''}; try again shortly.`;
    case 'CANCELLED':
      return 'Stopped.';
    case 'NOTHING_TO_DO':
      return 'Nothing was said.';
    default:
      return thought.outcome;
  }
}

function endTurn(exchange, outcomeText, state = 'done') {
  if (exchange.item.dataset.state !== 'failed') exchange.item.dataset.state = state;
  exchange.outcome.textContent = outcomeText;
}

function onStreamEvent(event) {
  const exchange = running.get(event.streamId);
  if (!exchange) return;
  if (event.kind === 'thinking') {
    exchange.item.dataset.state = 'thinking';
  } else if (event.kind === 'response') {
    exchange.item.dataset.state = 'speaking';
    exchange.answer.textContent += event.text;
  } else if (event.kind === 'done') {
    // The finished reply comes cleaned of the model's hidden reasoning.
    if (event.thought.outcome === 'SPOKE') exchange.answer.textContent = event.thought.text;
    running.delete(event.streamId);
    endTurn(exchange, describeOutcome(event.thought));
    updateControls();
  }
  if (exchange.phoneTurn) followPhoneTurn(exchange.phoneTurn, event);
}

async function say() {
  const input = byId('say-text');
  const text = input.value;
  input.value = '';
  const streamId = newStreamId();
  const exchange = addExchange(text, 'waiting');
  running.set(streamId, exchange);
  updateControls();
  try {
    await invoke('kyv_say_streaming', { text, streamId });
  } catch (error) {
    if (running.delete(streamId)) {
      endTurn(exchange, `Kyv could not take that: ${error.message}`, 'failed');
      updateControls();
    }
  }
}

// The phone: a phone paired through the web client sends its frames here as
// "kyv://remote" events (Connected, Frame, Disconnected) and this page answers
// them through `remote_send`. It keeps the phone's view of Kyv's work: a
// version that rises by one with every event, the live request, the last
// settled one and the settled history. A Submit runs as a turn of this
// page's conversation, marked as the phone's.
//
// Frames in: Resync, Submit {requestId, text}, Cancel {requestId}; Answer and
// Approve answer prompts this page never raises and are ignored, as are
// frames of another protocol version or an unknown type. Frames out:
// Snapshot, Ack, Event {version, event: {kind, requestId, task}}, and the
// Error ResyncRequired for a phone whose version came from elsewhere.
const PHONE_HISTORY_KEEP = 16;
// TaskWorking events go out at most this often while the answer streams.
const PHONE_PROGRESS_MS = 250;
// Of all the pages open in one browser, the one holding this lock answers.
const PHONE_LOCK = 'kyv.phone';

const phone = {
  answering: false, // this page holds PHONE_LOCK
  conn: null, // the phone's connection, as the latest event named it
  syncedConn: null, // the connection that got this page's snapshot
  version: 0,
  turn: null, // the live request and its stream
  lastSettled: null,
  settledHistory: [],
  sending: Promise.resolve(), // the answers go out one after another
};

// Pages of other browsers hold other locks; without Web Locks (an insecure
// address) the page answers alone.
function answerPhoneWhenFirst() {
  if (!navigator.locks) {
    phone.answering = true;
    return;
  }
  navigator.locks.request(PHONE_LOCK, () => {
    phone.answering = true;
    return new Promise(() => {}); // held while the page is open
  });
}

function sendToPhone(conn, frame) {
  const text = JSON.stringify({ p: 1, ...frame });
  phone.sending = phone.sending
    .then(() => invoke('remote_send', { connId: conn, frame: text }))
    .catch(() => {}); // the phone went away: Disconnected tells it
}

function phoneRequest() {
  const turn = phone.turn;
  if (!turn) return null;
  return { requestId: turn.requestId, settled: false, cancellable: true, task: turn.task, prompts: [] };
}

function sendPhoneSnapshot(conn, lastSeenVersion) {
  // A version the phone holds from an earlier page would make it drop ours.
  if (typeof lastSeenVersion !== 'number' || lastSeenVersion > phone.version)
    sendToPhone(conn, { t: 'Error', code: 'ResyncRequired' });
  phone.syncedConn = conn;
  sendToPhone(conn, {
    t: 'Snapshot',
    snapshot: {
      version: phone.version,
      request: phoneRequest(),
      lastSettled: phone.lastSettled,
      settledHistory: phone.settledHistory,
    },
  });
}

function sendPhoneEvent(kind, requestId, task = null) {
  phone.version += 1;
  if (phone.conn === null) return;
  sendToPhone(phone.conn, { t: 'Event', version: phone.version, event: { kind, requestId, task } });
}

function sendPhoneWorking(turn) {
  clearTimeout(turn.progressTimer);
  turn.progressTimer = null;
  turn.progressSent = Date.now();
  sendPhoneEvent('TaskWorking', turn.requestId, turn.task);
}

// Why the phone's request cannot run, or null when Kyv can think.
function phoneWaitsFor() {
  if (page.readiness?.error) return `Kyv could not check its model server: ${page.readiness.error}`;
  if (page.readiness?.ready === true) return null;
  const state = page.readiness?.state?.state;
  if (!state) return 'Kyv has not checked its model server yet.';
  return `Kyv cannot think yet: its model server is ${inWords(RUNTIME_WORDS, state)}.`;
}

// The one terminal event of the live request: RESPONDED, FAILED or
// CANCELLED, with the answer, the reason or what came before the cancel as
// the task's message.
function settlePhoneTurn(turn, kind, message = turn.task.response.message) {
  if (phone.turn !== turn) return;
  clearTimeout(turn.progressTimer);
  phone.turn = null;
  const task = { ...turn.task, state: kind, response: { voiced: false, message } };
  const settled = { requestId: turn.requestId, event: kind, task };
  phone.lastSettled = settled;
  phone.settledHistory = [...phone.settledHistory, settled].slice(-PHONE_HISTORY_KEEP);
  sendPhoneEvent(kind, turn.requestId, task);
}

// A stream event of the phone's turn, after the page's conversation took it.
function followPhoneTurn(turn, event) {
  if (phone.turn !== turn) return;
  if (event.kind === 'response') {
    turn.task = {
      ...turn.task,
      response: { voiced: false, message: turn.task.response.message + event.text },
    };
    if (turn.progressTimer === null) {
      const wait = Math.max(0, turn.progressSent + PHONE_PROGRESS_MS - Date.now());
      turn.progressTimer = setTimeout(() => sendPhoneWorking(turn), wait);
    }
  } else if (event.kind === 'done') {
    const thought = event.thought;
    if (thought.outcome === 'SPOKE') settlePhoneTurn(turn, 'RESPONDED', thought.text);
    else if (thought.outcome === 'CANCELLED') settlePhoneTurn(turn, 'CANCELLED');
    else settlePhoneTurn(turn, 'FAILED', describeOutcome(thought));
  }
}

async function runPhoneTurn(conn, requestId, text) {
  const streamId = newStreamId();
  const turn = {
    requestId,
    streamId,
    task: {
      rawInput: text,
      state: 'EXECUTING',
      response: { voiced: false, message: '' },
      createdAt: Date.now(),
    },
    cancelled: false,
    progressTimer: null,
    progressSent: 0,
  };
  phone.turn = turn;
  sendToPhone(conn, { t: 'Ack', accepted: true });
  sendPhoneEvent('TaskCreated', requestId);
  sendPhoneWorking(turn);
  const exchange = addExchange(text, 'waiting', 'phone');
  // A page that has not yet heard whether Kyv can think asks first.
  if (page.readiness?.ready !== true) await checkReadiness();
  const waits = phoneWaitsFor();
  if (turn.cancelled || waits !== null) {
    if (turn.cancelled) {
      endTurn(exchange, 'Stopped.');
      settlePhoneTurn(turn, 'CANCELLED');
    } else {
      endTurn(exchange, waits, 'failed');
      settlePhoneTurn(turn, 'FAILED', waits);
    }
    return;
  }
  exchange.phoneTurn = turn;
  running.set(streamId, exchange);
  updateControls();
  try {
    await invoke('kyv_say_streaming', { text, streamId });
  } catch (error) {
    if (running.delete(streamId)) {
      const reason = `Kyv could not take that: ${error.message}`;
      endTurn(exchange, reason, 'failed');
      updateControls();
      settlePhoneTurn(turn, 'FAILED', reason);
    }
  }
}

function onPhoneFrame(conn, frame) {
  if (frame.t !== 'Resync' && phone.syncedConn !== conn) sendPhoneSnapshot(conn, Infinity);
  switch (frame.t) {
    case 'Resync':
      sendPhoneSnapshot(conn, frame.lastSeenVersion);
      break;
    case 'Submit': {
      const text = typeof frame.text === 'string' ? frame.text.trim() : '';
      if (phone.turn) sendToPhone(conn, { t: 'Ack', accepted: false, reason: 'Busy' });
      else if (typeof frame.requestId !== 'string' || frame.requestId === '' || text === '')
        sendToPhone(conn, { t: 'Ack', accepted: false, reason: 'Malformed' });
      else runPhoneTurn(conn, frame.requestId, text);
      break;
    }
    case 'Cancel': {
      const turn = phone.turn;
      if (!turn || turn.requestId !== frame.requestId) break; // settled already: its event says so
      turn.cancelled = true;
      if (running.has(turn.streamId))
        invoke('kyv_cancel_stream', { streamId: turn.streamId }).catch(() => {});
      break;
    }
    default:
      break; // Answer and Approve: this page raises no prompts
  }
}

function onRemoteEvent(event) {
  if (!phone.answering || event === null || typeof event !== 'object') return;
  if (event.kind === 'Disconnected') {
    if (phone.conn === event.conn) phone.conn = null;
    return;
  }
  phone.conn = event.conn;
  if (event.kind !== 'Frame') return;
  let frame;
  try {
    frame = JSON.parse(event.text);
  } catch {
    return;
  }
  if (frame !== null && typeof frame === 'object' && frame.p === 1) onPhoneFrame(event.conn, frame);
}

// The look: Kyv reads the screen and answers the question in one call; the
// vision indicator is refreshed while it runs, so the operator sees it look.
function describeLook(outcome) {
  switch (outcome.outcome) {
    case 'Saw':
      return outcome.thought.outcome === 'SPOKE'
        ? `Kyv looked at the screen and answered with ${outcome.thought.model}.`
        : describeOutcome(outcome.thought);
    case 'NotPermitted':
      return 'Kyv may not look at the screen: grant it OBSERVE_SCREEN first.';
    case 'CouldNotSee':
    case 'CouldNotRead':
      return `Kyv could not look: ${outcome.reason}`;
    case 'ModelBusy':
      return `The model is busy${outcome.holder ? ` with ${outcome.holder}` : ''}; try again shortly.`;
    default:
      return outcome.outcome;
  }
}

async function showIndicator() {
  const element = byId('vision-indicator');
  try {
    const indicator = await invoke('vision_indicator');
    element.dataset.stage = indicator.stage;
    element.title = indicator.stage;
    const who = indicator.watchers.length ? ` (may look: ${indicator.watchers.join(', ')})` : '';
    const note = indicator.note ? `: ${indicator.note}` : '';
    element.textContent = `Screen: ${inWords(SCREEN_WORDS, indicator.stage)}${who}${note}`;
  } catch (error) {
    element.dataset.stage = '';
    element.removeAttribute('title');
    element.textContent = `Screen: unknown (${error.message})`;
  }
}

async function look() {
  const input = byId('say-text');
  const asked = input.value;
  input.value = '';
  const exchange = addExchange(asked || 'What is on the screen?', 'looking');
  page.looking = true;
  updateControls();
  const refresh = setInterval(showIndicator, 250);
  showIndicator();
  try {
    const outcome = await invoke('kyv_look', { asked });
    if (outcome.outcome === 'Saw' && outcome.thought.outcome === 'SPOKE')
      exchange.answer.textContent = outcome.thought.text;
    endTurn(exchange, describeLook(outcome));
  } catch (error) {
    endTurn(exchange, `Kyv could not take that: ${error.message}`, 'failed');
  } finally {
    clearInterval(refresh);
    page.looking = false;
    updateControls();
    if (!page.disconnected) showIndicator();
  }
}

function setUpConversation() {
  byId('say-look').addEventListener('click', look);
  byId('say-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (!byId('say-send').disabled) say();
  });
  byId('say-stop').addEventListener('click', () => {
    for (const streamId of running.keys()) invoke('kyv_cancel_stream', { streamId }).catch(() => {});
  });
  byId('readiness-recheck').addEventListener('click', checkReadiness);
}

// The raw events, folded away unless the operator opens them.
function recordEvent(data) {
  const item = document.createElement('li');
  item.textContent = data;
  const list = byId('events');
  list.append(item);
  byId('events-count').textContent = String(list.childElementCount);
}

function listen() {
  const socket = new WebSocket(`ws://${location.host}/events`, ['kyv', 'kyv-token.' + page.token]);
  page.socket = socket;
  let opened = false;
  // Speaking waits for the events: a reply must not stream past the page.
  socket.addEventListener('open', () => {
    opened = true;
    page.connected = true;
    updateControls();
  });
  // A socket that had opened closes when Kyv stops or restarts.
  socket.addEventListener('close', () => {
    if (page.socket !== socket) return;
    page.connected = false;
    if (opened) showDisconnected();
    updateControls();
  });
  socket.addEventListener('message', (message) => {
    recordEvent(message.data);
    const { event, payload } = JSON.parse(message.data);
    if (event === 'kyv://stream') onStreamEvent(payload);
    else if (event === 'kyv://remote') onRemoteEvent(payload);
  });
}

// Talks to the Kyv that `token` admits: follows its events and asks how its
// start went. Run at load, and again when the page is opened through a newer
// address (only the fragment changes when Kyv comes back on the same port).
async function connect(token) {
  if (page.socket) {
    const old = page.socket;
    page.socket = null;
    old.close();
  }
  Object.assign(page, {
    token,
    connected: false,
    disconnected: false,
    boot: null,
    readiness: null,
    unreachable: null,
  });
  byId('reopen').hidden = true;
  showProgress('');
  showBanner();
  updateControls();
  listen();
  showIndicator();
  checkReadiness();
  try {
    showBootHealth(await invoke('boot_health'));
  } catch (error) {
    if (!page.disconnected) showUnreachable(`Kyv did not answer: ${error.message}`);
  }
}

function main() {
  setUpConversation();
  answerPhoneWhenFirst();
  window.addEventListener('hashchange', () => {
    if (/(?:^#|&)token=/.test(location.hash)) {
      const token = takeToken();
      if (token) connect(token);
    }
  });
  const token = takeToken();
  if (!token) {
    showUnreachable('Open this page through the address Kyv printed when it started.');
    return;
  }
  connect(token);
}

main();
