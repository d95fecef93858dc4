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
import { createStore, createSubmitGate, groupFingerprint, readParams, stripSecret } from './protocol.mjs';
import { createLink } from './link.mjs';
import { credential } from './storage.mjs';
import { channels } from './widgets.mjs';
import { createGateView, drawLog } from './render.mjs';
import { createSheets } from './sheets.mjs';
import { createHome, openEnvironment } from './home.mjs';

const TEXT = {
  busy: 'Kyv is already working on something.',
  noDesktop:
    "Kyv's desktop page is not open, and it is what answers this phone. " +
    'On the desktop, run kyv page and open the address it prints.',
  notConnected: 'Not connected.',
  nothingToUndo: 'Nothing to undo.',
};
const LIVE_WORDS = ['paired', 'connected'];
// How long the page waits for the desktop page's Snapshot or Ack.
const ANSWER_WAIT_MS = 5000;

const protocol = createStore();
const gate = createSubmitGate();
let linkWord = 'offline';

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
  drawLog(s);
  home.refresh();
}

// The desktop page answers the phone's frames; while it is not open nothing
// does, and after ANSWER_WAIT_MS the page says so and gives Send back.
const unanswered = { Snapshot: null, Ack: null };

function awaitAnswer(type) {
  clearTimeout(unanswered[type]);
  unanswered[type] = setTimeout(() => {
    unanswered[type] = null;
    gate.release();
    setError(TEXT.noDesktop);
    drawProtocol();
  }, ANSWER_WAIT_MS);
}

function answered(type) {
  clearTimeout(unanswered[type]);
  unanswered[type] = null;
  if ($('note').textContent === TEXT.noDesktop) setError('');
}

function onFrame(frame) {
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
      else setError(frame.reason === 'Busy' ? TEXT.busy : 'Refused: ' + String(frame.reason ?? ''));
      drawProtocol();
      break;
    case 'Error': // ResyncRequired: the snapshot that follows applies whatever its version
      protocol.forgetVersion();
      break;
    default:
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
    drawProtocol();
  },
});

// Trims and sends one Submit; the composer and the submitting widgets use it.
function submitText(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return false;
  if (!gate.take()) {
    setError(TEXT.busy);
    return false;
  }
  if (!link.send('Submit', { requestId: newRequestId(), text: trimmed })) {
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
