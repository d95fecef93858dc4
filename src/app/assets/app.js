// Kyv's entry page: how its start went and whether it can think yet, a
// conversation with the assistant, what a phone paired through the web client
// asks Kyv, and the events, all over the IPC gateway. Long texts go through
// the phone page's long_text.mjs, which Kyv serves beside this module.
import { createTextView, preview } from './long_text.mjs';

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
  if (done && !page.disconnected) await checkReadiness({ afterStep: true });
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

// Asks Kyv again whether it can think. The line under the steps tells how
// the last step went, which the check that follows the step shows beside
// what it finds; any later check judges anew, and the line goes, unless a
// step is at work again (its line is its own).
async function checkReadiness({ afterStep = false } = {}) {
  if (!afterStep && !page.stepRunning) showProgress('');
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
  const unanswered = [...running.values(), ...[...phones.values()].map((phone) => phone.live)];
  for (const exchange of unanswered) if (exchange) endTurn(exchange, 'Kyv went away before it answered.');
  running.clear();
  phones.clear();
  updateControls();
}

// The conversation: every exchange stays on the page while it is open, the
// operator's words above Kyv's answer. Texts longer than ANSWER_SHOWN are
// cut, with buttons to show and to copy the whole.
// `from` is 'phone' for what a paired phone said.
const ANSWER_SHOWN = 20000;
function addExchange(said, state, from = 'page') {
  const item = document.createElement('li');
  item.className = 'exchange';
  item.dataset.state = state;
  item.dataset.from = from;
  const words = document.createElement('p');
  words.className = 'said';
  const answer = document.createElement('p');
  answer.className = 'answer';
  const outcome = document.createElement('p');
  outcome.className = 'outcome';
  item.append(words, answer, outcome);
  byId('exchanges').append(item);
  const exchange = {
    item,
    said: createTextView(words, ANSWER_SHOWN),
    answer: createTextView(answer, ANSWER_SHOWN),
    outcome,
  };
  exchange.said.set(said);
  item.scrollIntoView({ block: 'nearest' });
  return exchange;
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
    exchange.answer.append(event.text);
  } else if (event.kind === 'done') {
    // The finished reply comes cleaned of the model's hidden reasoning.
    if (event.thought.outcome === 'SPOKE') exchange.answer.set(event.thought.text);
    running.delete(event.streamId);
    endTurn(exchange, describeOutcome(event.thought));
    updateControls();
  }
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

// The phone: Kyv itself answers every phone paired through the web client,
// whether or not this page is open; its requests run as Kyv's own turns. The
// page shows them in the conversation as they happen, marked as the
// phone's: each device's state as remote_exchanges gives it once the events
// flow (the settled requests and the one running), then each event Kyv
// tells of it ("kyv://phone": {deviceId, version, event}). A version at or
// below the one a device holds is old news. Kyv tells a long answer cut (as
// it tells the phone); once it has ended, the page asks for the whole,
// piece after piece (remote_exchange_text).
const phones = new Map(); // deviceId -> {deviceId, version, exchanges: Map(requestId -> exchange), live}
const PHONE_ANSWER_CUT =
  'Kyv is still answering the phone at length: the whole answer shows when it is done.';
const PHONE_ANSWER_COMING = 'Kyv answered the phone at length: the rest of the answer is on its way…';
const PHONE_ANSWER_MISSING = 'Kyv no longer holds the whole of this answer; this is the part it sent.';

function phoneOf(deviceId) {
  if (!phones.has(deviceId)) phones.set(deviceId, { deviceId, version: 0, exchanges: new Map(), live: null });
  return phones.get(deviceId);
}

// The whole answer of a phone's request, asked for piece after piece; null
// when Kyv no longer holds it.
async function wholePhoneAnswer(deviceId, requestId) {
  const pieces = [];
  for (let from = 0; from !== null;) {
    const piece = await invoke('remote_exchange_text', { deviceId, requestId, from });
    if (piece.missing === true || typeof piece.text !== 'string') return null;
    pieces.push(piece.text);
    from = typeof piece.next === 'number' ? piece.next : null;
  }
  return pieces.join('');
}

// Shows the whole of an ended answer Kyv told cut, then `done`.
async function showWholePhoneAnswer(phone, requestId, exchange, done) {
  exchange.outcome.textContent = PHONE_ANSWER_COMING;
  let whole = null;
  try {
    whole = await wholePhoneAnswer(phone.deviceId, requestId);
  } catch {
    if (page.disconnected) return; // the page says so itself
  }
  if (whole !== null) exchange.answer.set(whole);
  exchange.outcome.textContent = whole !== null ? done : `${done} ${PHONE_ANSWER_MISSING}`;
}

// One request of a phone: its words and answer so far, and how it ended
// (`ending`: RESPONDED, FAILED, CANCELLED; none while it runs). An ended
// request is shown once: what is told of it again changes nothing.
function showPhoneRequest(phone, requestId, task, ending = null) {
  let exchange = phone.exchanges.get(requestId);
  if (!exchange) {
    exchange = addExchange('', 'waiting', 'phone');
    phone.exchanges.set(requestId, exchange);
  }
  if (exchange.ended) return;
  if (ending === null) phone.live = exchange;
  else if (phone.live === exchange) phone.live = null;
  if (task === null || typeof task !== 'object') return;
  exchange.ended = ending !== null;
  exchange.said.set(String(task.rawInput ?? ''));
  const message = String(task.response?.message ?? '');
  if (ending === 'FAILED') {
    exchange.answer.set('');
    endTurn(exchange, message, 'failed');
    return;
  }
  exchange.answer.set(message);
  if (ending === null) {
    exchange.item.dataset.state = message === '' ? 'waiting' : 'speaking';
    // While it runs, a long answer comes as its beginning.
    exchange.outcome.textContent = task.response?.cut === true ? PHONE_ANSWER_CUT : '';
  } else {
    const done = ending === 'RESPONDED' ? 'Kyv answered the phone.' : 'Stopped.';
    endTurn(exchange, done);
    if (task.response?.cut === true) showWholePhoneAnswer(phone, requestId, exchange, done);
  }
}

function onPhoneEvent(payload) {
  if (payload === null || typeof payload !== 'object' || typeof payload.version !== 'number') return;
  const phone = phoneOf(payload.deviceId);
  if (payload.version <= phone.version) return;
  phone.version = payload.version;
  const event = payload.event ?? {};
  if (event.kind === 'TaskCreated') showPhoneRequest(phone, event.requestId, null);
  else if (event.kind === 'TaskWorking') showPhoneRequest(phone, event.requestId, event.task);
  else showPhoneRequest(phone, event.requestId, event.task, event.kind);
}

// What the phones have asked since Kyv started, oldest first.
async function showPhones() {
  let all;
  try {
    all = await invoke('remote_exchanges');
  } catch {
    return; // a Kyv that went away says so itself
  }
  const requests = [];
  for (const { deviceId, snapshot } of all) {
    const phone = phoneOf(deviceId);
    if (snapshot.version < phone.version) continue;
    phone.version = snapshot.version;
    for (const settled of snapshot.settledHistory)
      requests.push([phone, settled.requestId, settled.task, settled.event]);
    if (snapshot.request) requests.push([phone, snapshot.request.requestId, snapshot.request.task, null]);
  }
  requests.sort((a, b) => (a[2]?.createdAt ?? 0) - (b[2]?.createdAt ?? 0));
  for (const request of requests) showPhoneRequest(...request);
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
      exchange.answer.set(outcome.thought.text);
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
  byId('readiness-recheck').addEventListener('click', () => checkReadiness());
}

// The raw events, folded away unless the operator opens them; each cut to
// its first EVENT_SHOWN characters.
const EVENT_SHOWN = 2000;
function recordEvent(data) {
  const item = document.createElement('li');
  item.textContent = preview(data, EVENT_SHOWN);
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
    showPhones();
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
    else if (event === 'kyv://phone') onPhoneEvent(payload);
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
  phones.clear();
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
