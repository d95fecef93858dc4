// The page's link to the desktop's command port: one TLS WebSocket at a time,
// paired or authenticated by its first frame, reconnected with back-off after
// a transient failure and never after a final refusal.
//
// A final refusal is the desktop's word that what the page presented is dead:
// a stored credential that is revoked or unknown, or a pairing secret that
// is used, expired or unknown. The page then forgets it, stops, and says what
// happened and what helps; knocking again would only be refused again (and
// counted as a refusal on the desktop each time). The one exception: when the
// stored credential died and the address holds a pairing secret, the page
// pairs with that secret at once.
//
// A socket that cannot connect at all says little: the browser does not tell
// the page a refused port from a dead network or from a certificate it does
// not trust. The page goes by what it knows. A phone that holds a credential
// got it over this authority's TLS, so trust is not what stops it: most
// often Kyv restarted (its ports are new at every start) or the phone is on
// another network. The first rounds of the back-off pass quietly (a phone
// waking up, a network coming back), then the page says so, and keeps saying
// so through the next tries until one opens. A phone that was never admitted
// is still in the trust steps, where an authority not yet trusted is what
// stops it most often: that is what it is told.
//
// The socket, timers, storage, address and drawing come from the caller, so
// the link runs the same in the page and in a test.

import { isObject } from './home_values.mjs';
import { PROTOCOL_VERSION, createReconnectPolicy, frameText } from './protocol.mjs';

export const LINK_TEXT = Object.freeze({
  noPort: 'This link is missing the connection port — re-scan the QR.',
  noCredential: 'No credential and no pairing secret — re-scan the QR from Kyv.',
  noTls: 'Could not establish a secure connection. Is Full Trust enabled for the Kyv authority?',
  unreachable:
    'Kyv does not answer. It may have restarted, which gives it new ports, or be unreachable on this ' +
    'network — re-scan the QR from Kyv.',
  otherVersion: 'The desktop is speaking a different protocol version.',
  already: 'Kyv is still holding the previous connection. Reconnecting automatically…',
  unauthorized: 'This device is no longer authorized. Re-pair from Kyv.',
  unknownCode:
    'Kyv does not know that pairing code. On the desktop press “Pair a device”, then re-scan the new QR.',
  expired:
    'That pairing code expired. On the desktop press “Pair a device” again, then re-scan the new QR. ' +
    'Your installed certificate is still trusted — you do not need to repeat the trust steps.',
  used: 'That pairing code was already used. Press “Pair a device” on the desktop for a fresh one.',
  backlogged: 'Kyv had more to send than reached this phone in time. Reconnecting automatically…',
});

// What an Error frame means: the text to show, whether the refusal is final,
// and what it made dead ("credential", "secret" or null). `presented` is what
// the connection stood on: "credential" (a stored one, or one paired on this
// connection) or "secret" (a Pair frame).
export function refusalOf(code, presented) {
  switch (code) {
    case 'Revoked':
      return { text: LINK_TEXT.unauthorized, final: true, dead: 'credential' };
    case 'Unauthenticated':
      return presented === 'secret'
        ? { text: LINK_TEXT.unknownCode, final: true, dead: 'secret' }
        : { text: LINK_TEXT.unauthorized, final: true, dead: 'credential' };
    case 'PairingExpired':
      return { text: LINK_TEXT.expired, final: true, dead: 'secret' };
    case 'PairingUsed':
      return { text: LINK_TEXT.used, final: true, dead: 'secret' };
    case 'AlreadyConnected':
      return { text: LINK_TEXT.already, final: false, dead: null };
    case 'Backlogged':
      return { text: LINK_TEXT.backlogged, final: false, dead: null };
    default:
      return { text: code, final: false, dead: null };
  }
}

const OPEN = 1; // WebSocket.OPEN
// Attempts in a row whose socket never opened before a paired phone says
// that Kyv does not answer (with the back-off: 1 s and 2 s pass quietly).
const QUIET_ATTEMPTS = 3;

// The link. `deps`:
//   openSocket(url) → a WebSocket (or anything with its handlers, send and
//     close);
//   timers: {setTimeout, clearTimeout};
//   credential: {load() → {deviceId, token} or null, save(credential), forget()};
//   address: {host() → the page's host name, params() → the fragment's
//     parameters as they are now, forgetSecret()};
//   view: {state(word), error(text), step(...steps), retry(ms or null)};
//   onAdmitted(paired): the device is paired (true) or authenticated;
//   onFrame(frame): every other frame of the desktop (Snapshot, Event, Ack,
//     Text, Alive, the Error ResyncRequired);
//   onClosed(): the socket went away (a submission in flight never gets its
//     Ack);
//   onLost(text): the connection is lost for good, `text` says why: a final
//     refusal, or a Kyv that no longer answers at all (it may still come
//     back; the page then hears from it as usual).
export function createLink(deps) {
  const { openSocket, timers, credential, address, view, onAdmitted, onFrame, onClosed, onLost } = deps;
  const backOff = createReconnectPolicy();
  let socket = null;
  let presented = null;
  let timer = null;
  let unopened = 0; // attempts in a row whose socket never opened

  function cancelReconnect() {
    if (timer !== null) {
      timers.clearTimeout(timer);
      timer = null;
    }
    view.retry(null);
  }

  function scheduleReconnect() {
    if (timer !== null) return;
    const delay = backOff.next();
    view.retry(delay);
    timer = timers.setTimeout(() => {
      timer = null;
      attempt();
    }, delay);
  }

  // Ends the current socket (its handlers first, so nothing of it is heard
  // again); no reconnect follows.
  function drop() {
    if (!socket) return;
    const ws = socket;
    socket = null;
    ws.onopen = ws.onclose = ws.onerror = ws.onmessage = null;
    try {
      ws.close();
    } catch {
      // Closing a socket that never opened is fine.
    }
    onClosed();
  }

  function stop(text) {
    drop();
    view.state('offline');
    view.error(text);
    onLost(text);
  }

  function send(type, fields) {
    if (!socket || socket.readyState !== OPEN) return false;
    const text = frameText(type, fields);
    if (text === null) return false;
    socket.send(text);
    return true;
  }

  function refused(code) {
    const refusal = refusalOf(code, presented);
    // A transient refusal: the close that follows schedules the reconnect.
    if (!refusal.final) return view.error(refusal.text);
    if (refusal.dead === 'credential') credential.forget();
    else address.forgetSecret();
    if (refusal.dead === 'credential' && address.params().s) return connect();
    stop(refusal.text);
  }

  function receive(data) {
    let frame;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (!isObject(frame)) return;
    if (frame.p !== PROTOCOL_VERSION) return view.error(LINK_TEXT.otherVersion);
    switch (frame.t) {
      case 'Paired':
        if (typeof frame.deviceId === 'string' && typeof frame.token === 'string') {
          credential.save({ deviceId: frame.deviceId, token: frame.token });
        }
        address.forgetSecret();
        presented = 'credential';
        view.step(5);
        view.state('paired');
        return onAdmitted(true);
      case 'Authed':
        view.step(5);
        view.state('connected');
        return onAdmitted(false);
      case 'Error':
        if (frame.code === 'ResyncRequired') return onFrame(frame);
        return refused(String(frame.code ?? ''));
      default:
        return onFrame(frame);
    }
  }

  // Kyv has not answered for the first rounds: said until a socket opens.
  const unanswered = () => unopened >= QUIET_ATTEMPTS;

  // A fresh start (the connect button, a new QR, a stored credential at
  // load): whatever was said of earlier tries is over.
  function connect() {
    unopened = 0;
    attempt();
  }

  function attempt() {
    cancelReconnect();
    drop();
    const params = address.params();
    if (!params.p) return stop(LINK_TEXT.noPort);
    if (!credential.load() && !params.s) return stop(LINK_TEXT.noCredential);
    if (!unanswered()) view.error('');
    view.state('connecting');
    const ws = openSocket(`wss://${address.host()}:${params.p}/`);
    socket = ws;
    presented = null;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      if (unanswered()) view.error('');
      unopened = 0;
      view.step(4);
      backOff.reset();
      view.state('authenticating');
      const stored = credential.load();
      const secret = address.params().s;
      if (stored) {
        presented = 'credential';
        send('Auth', { deviceId: stored.deviceId, token: stored.token });
      } else if (secret) {
        presented = 'secret';
        send('Pair', { secret, deviceName: 'iPhone' });
      } else {
        stop(LINK_TEXT.noCredential);
      }
    };
    ws.onclose = () => {
      socket = null;
      view.state('offline');
      onClosed();
      scheduleReconnect();
      if (opened) return;
      unopened += 1;
      if (unopened === QUIET_ATTEMPTS && credential.load()) {
        view.error(LINK_TEXT.unreachable);
        onLost(LINK_TEXT.unreachable);
      }
    };
    ws.onerror = () => {
      view.state('offline');
      if (opened || credential.load() || !address.params().s) return;
      view.error(LINK_TEXT.noTls);
    };
    ws.onmessage = (message) => receive(message.data);
  }

  return {
    connect,
    send,
    // The page is going away: an open socket is closed as a normal closure
    // (1000; a script may give no other code but 3000–4999), which Kyv takes
    // as any close: the device is disconnected.
    leave() {
      if (socket && socket.readyState === OPEN) socket.close(1000, 'navigating');
    },
  };
}
