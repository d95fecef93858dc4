// Kyv's phone page: the entry module. It joins the parts and wires them to
// the document:
//   - link: the TLS WebSocket to the command port (pairing, authentication,
//     reconnects, final refusals);
//   - protocol: the protocol state the desktop's frames build, the submit
//     gate;
//   - render: the approval gate and the request log;
//   - home, widgets, sheets: the home screen of a paired phone;
//   - storage: the device credential and the stored layout.
// The connection state and the error line are written to every surface that
// shows them (the setup card, the home screen's header and note, an open
// sheet), and what the operator must see is brought into view.

import { createDefaultRegistry } from './home_core.mjs';
import { $, el } from './dom.mjs';
import {
  SUBMIT_CHARS,
  createFetches,
  createQuietWatch,
  createStore,
  createSubmitGate,
  groupFingerprint,
  isCut,
  readParams,
  stripSecret,
  tooLong,
} from './protocol.mjs';
import { createLink } from './link.mjs';
import { credential } from './storage.mjs';
import { channels, responseText } from './widgets.mjs';
import { createGateView, drawLog } from './render.mjs';
import { createSheets } from './sheets.mjs';
import { createHome, openEnvironment } from './home.mjs';

const TEXT = {
  busy: 'Kyv is already working on something.',
  noAnswer:
    'Kyv did not answer within 5 seconds. It may be stuck: try again, and if it stays silent, ' +
    'restart Kyv on the desktop.',
  tooLong: `Kyv takes at most ${SUBMIT_CHARS} characters at a time. Shorten the text and send it again.`,
  notConnected: 'Not connected.',
  nothingToUndo: 'Nothing to undo.',
  stuck:
    'Kyv has stopped answering while it works on your request: it may be stuck or paused on the ' +
    'desktop. It carries on if it comes back.',
  fetching: 'Kyv sent this answer cut; the rest is on its way…',
  missing: 'Kyv no longer holds the whole of this answer; this is the part it sent.',
  fetchClosed: 'The connection ended before the whole answer came; this is the part Kyv sent.',
};
const LIVE_WORDS = ['paired', 'connected'];
// How long the page waits for Kyv's Snapshot or Ack.
const ANSWER_WAIT_MS = 5000;

const protocol = createStore();
const gate = createSubmitGate();
let linkWord = 'offline';
// While a request runs, Kyv's silence is told; its next frame takes that back.
const quietWatch = createQuietWatch(
  globalThis,
  () => setError(TEXT.stuck),
  () => {
    if ($('note').textContent === TEXT.stuck) setError('');
  },
);
const fetches = createFetches((type, fields) => link.send(type, fields), {
  missing: TEXT.missing,
  closed: TEXT.fetchClosed,
});

const setupShown = () => !$('setup').hidden;

function setState(word) {
  linkWord = word;
  if (LIVE_WORDS.includes(word))
    $('trust-warning').replaceChildren('This page is ', el('b', { text: 'paired with Kyv' }), '.');
  for (const node of [$('link-state'), $('home-state')]) {
    node.textContent = word;
    node.dataset.live = String(LIVE_WORDS.includes(word));
  }
  if (setupShown()) $('link-card').scrollIntoView({ block: 'nearest' });
}

// The error line of every surface: the setup card's, the dock's and an open
// sheet's.
function setError(text) {
  $('link-error').textContent = text;
  $('note').textContent = text;
  sheets.showError(text);
  if (text !== '' && setupShown()) $('link-card').scrollIntoView({ block: 'nearest' });
}

function report(result) {
  if (result && result.ok === false) setError(result.reason);
  return result;
}

function markStep(...steps) {
  for (const n of steps) {
    const item = document.querySelector(`#steps li[data-step="${n}"]`);
    item.dataset.done = 'true';
    item.querySelector('.tick').textContent = '●';
  }
}

function newRequestId() {
  if (globalThis.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return String(Date.now()) + String(Math.random());
}

const registry = createDefaultRegistry();
const environment = openEnvironment(registry);
const envStore = environment.store;
const sheets = createSheets({ envStore, registry, report });
// The id of the request whose task is `task` (the held one or a settled one).
function requestOf(task) {
  const s = protocol.getState();
  if (s.request && s.request.task === task) return s.request.requestId;
  return s.settledHistory.find((settled) => settled.task === task)?.requestId ?? null;
}

// Shows `task`'s answer whole in the sheet; one Kyv sent cut is shown as it
// came while the rest is fetched.
let answerShown = 0;
async function showAnswer(task) {
  const said = responseText(task);
  const shown = ++answerShown;
  const requestId = isCut(task) ? requestOf(task) : null;
  if (requestId === null) return sheets.openText('Answer', said);
  sheets.openText('Answer', said, TEXT.fetching);
  let whole;
  let note = '';
  try {
    whole = await fetches.fetch(requestId);
  } catch (error) {
    note = error.message;
  }
  if (shown === answerShown && sheets.showing('Answer')) sheets.openText('Answer', whole ?? said, note);
}

const home = createHome({
  envStore,
  registry,
  channelsNow: () =>
    channels(protocol.getState(), envStore.getState(), {
      text: linkWord,
      live: LIVE_WORDS.includes(linkWord),
    }),
  submitText,
  report,
  openSettings: sheets.openSettings,
  showAnswer,
  closeSheet: sheets.close,
});
const drawGate = createGateView((type, fields) => link.send(type, fields));

// Drawing the protocol state: the buttons, the approval gate, the log and the
// widgets.
function drawProtocol() {
  const s = protocol.getState();
  $('cancel').disabled = !(s.request && !s.request.settled);
  $('send').disabled = gate.busy();
  drawGate(s);
  drawLog(s, showAnswer);
  home.refresh();
  quietWatch.watch(Boolean(s.request && !s.request.settled) && LIVE_WORDS.includes(linkWord));
}

// Kyv answers a Resync with a Snapshot and a Submit with an Ack; a Kyv that
// does not answer at all is told after ANSWER_WAIT_MS, and Send comes back.
const unanswered = { Snapshot: null, Ack: null };

function awaitAnswer(type) {
  clearTimeout(unanswered[type]);
  unanswered[type] = setTimeout(() => {
    unanswered[type] = null;
    gate.release();
    setError(TEXT.noAnswer);
    drawProtocol();
  }, ANSWER_WAIT_MS);
}

function answered(type) {
  clearTimeout(unanswered[type]);
  unanswered[type] = null;
  if ($('note').textContent === TEXT.noAnswer) setError('');
}

// Why Kyv refused a Submit, as the note line says it.
function refusal(reason) {
  if (reason === 'Busy') return TEXT.busy;
  if (reason === 'TooLong') return TEXT.tooLong;
  return 'Refused: ' + String(reason ?? '');
}

function onFrame(frame) {
  quietWatch.heard();
  switch (frame.t) {
    case 'Snapshot':
      answered('Snapshot');
      protocol.applySnapshot(frame.snapshot);
      drawProtocol();
      break;
    case 'Event':
      protocol.applyEvent(frame.version, frame.event);
      drawProtocol();
      break;
    case 'Ack':
      answered('Ack');
      gate.release();
      if (frame.accepted === true) setError('');
      else setError(refusal(frame.reason));
      drawProtocol();
      break;
    case 'Error': // ResyncRequired: the snapshot that follows applies whatever its version
      protocol.forgetVersion();
      break;
    case 'Text':
      fetches.heard(frame);
      break;
    default: // Alive: Kyv works on the request
      break;
  }
}

const link = createLink({
  openSocket: (url) => new WebSocket(url),
  timers: globalThis,
  credential,
  address: {
    host: () => location.hostname,
    params: () => readParams(location.hash),
    forgetSecret() {
      history.replaceState(null, '', location.pathname + stripSecret(location.hash));
    },
  },
  view: {
    state: setState,
    error: setError,
    step: markStep,
    retry(ms) {
      if (ms === null) delete $('link-state').dataset.retryMs;
      else $('link-state').dataset.retryMs = String(ms);
    },
  },
  onAdmitted(paired) {
    if (link.send('Resync', { lastSeenVersion: paired ? 0 : protocol.getState().version }))
      awaitAnswer('Snapshot');
  },
  onFrame,
  onClosed() {
    // An Ack that never came must not keep Send disabled; the next socket
    // asks again.
    for (const type of Object.keys(unanswered)) answered(type);
    gate.release();
    fetches.closed();
    drawProtocol();
  },
  // The connection is lost for good: a request still shown running ends
  // with the reason (a Snapshot after all puts back what Kyv holds).
  onLost(reason) {
    protocol.endRequest(reason);
    drawProtocol();
  },
});

// Trims and sends one Submit; the composer and the submitting widgets use it.
// A text longer than Kyv takes is refused here already.
function submitText(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return false;
  if (tooLong(trimmed)) {
    setError(TEXT.tooLong);
    return false;
  }
  const submit = { requestId: newRequestId(), text: trimmed };
  if (!gate.take()) {
    setError(TEXT.busy);
    return false;
  }
  if (!link.send('Submit', submit)) {
    gate.release();
    setError(TEXT.notConnected);
    drawProtocol();
    return false;
  }
  awaitAnswer('Ack');
  drawProtocol();
  return true;
}

function drawSetup() {
  $('host-line').textContent = location.host;
  $('fingerprint').textContent = groupFingerprint(readParams(location.hash).fp);
}

$('profile-link').addEventListener('click', () => markStep(1));
$('connect').addEventListener('click', () => {
  markStep(2, 3);
  link.connect();
});
$('edit').addEventListener('click', () => home.setEditing(!home.isEditing()));
$('tool-done').addEventListener('click', () => home.setEditing(false));
$('tool-undo').addEventListener('click', () => {
  if (!envStore.undo()) setError(TEXT.nothingToUndo);
});
$('tool-add').addEventListener('click', sheets.openAdd);
$('tool-pages').addEventListener('click', sheets.openPages);
$('tool-theme').addEventListener('click', sheets.openTheme);
const sendComposer = () => {
  if (submitText($('ask').value)) $('ask').value = '';
};
$('send').addEventListener('click', sendComposer);
// The composer never holds more than Kyv takes: a longer text (a paste of a
// mebibyte) would take the browser seconds to lay out at every change. What
// would make it longer is refused, and the page says why.
$('ask').addEventListener('beforeinput', (e) => {
  const inserted = e.data ?? e.dataTransfer?.getData('text/plain') ?? '';
  const ask = e.currentTarget;
  const next =
    ask.value.slice(0, ask.selectionStart ?? 0) + inserted + ask.value.slice(ask.selectionEnd ?? 0);
  if (!tooLong(next.trim())) return;
  e.preventDefault();
  setError(TEXT.tooLong);
});
$('ask').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') {
    e.preventDefault();
    sendComposer();
  }
});
$('cancel').addEventListener('click', () => {
  const request = protocol.getState().request;
  if (request) link.send('Cancel', { requestId: request.requestId });
});

// A second QR opens the page with a new fragment, without a reload.
window.addEventListener('hashchange', () => {
  drawSetup();
  if (readParams(location.hash).s) link.connect();
});
window.addEventListener('pagehide', () => link.leave());
window.addEventListener('resize', home.requestDraw);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') home.requestDraw();
});

drawSetup();
if (credential.load()) {
  markStep(1, 2, 3);
  $('setup').hidden = true;
  $('home').hidden = false;
  home.draw();
  setInterval(home.refresh, 1000);
  link.connect();
}
if (environment.notice) setError(environment.notice);
