// The phone page's side of the desktop's request protocol, with no document,
// socket or storage in it: the address fragment's parameters, the frames the
// page may send and how long a text may be, the protocol state the desktop's
// frames build, the reconnect back-off, the one-submission gate, the watch
// on Kyv's signs of life while a request runs, and the fetching of an answer
// Kyv sent cut.

import { isObject } from './home_values.mjs';

export const PROTOCOL_VERSION = 1;
// Frame types only the desktop sends; the page never sends one of them.
export const SERVER_ONLY = Object.freeze(['Event', 'Snapshot', 'Ack', 'Error', 'Authed', 'Paired']);
const HISTORY_KEEP = 16;
// The most characters (code points) of a Submit's text a turn takes; Kyv
// refuses a longer one (its Ack's reason is TooLong).
export const SUBMIT_CHARS = 4000;

// URI-component decoding that keeps a malformed escape as it was written.
function decodePart(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// The fragment's parameters: "#a=1&b=2" → {a: "1", b: "2"}. Each piece keeps
// its first two "="-separated parts; no "=" gives ""; an empty key is skipped.
export function readParams(hash) {
  const params = Object.create(null);
  const text = String(hash ?? '').replace(/^#/, '');
  if (text === '') return params;
  for (const piece of text.split('&')) {
    const parts = piece.split('=');
    const key = decodePart(parts[0]);
    if (key === '') continue;
    params[key] = parts.length > 1 ? decodePart(parts[1]) : '';
  }
  return params;
}

// The fragment without its pairing secret: "#fp=..&p=.." or "" when nothing
// else is left. The other pieces are kept as written.
export function stripSecret(hash) {
  const text = String(hash ?? '').replace(/^#/, '');
  const kept = text === '' ? [] : text.split('&').filter((piece) => decodePart(piece.split('=')[0]) !== 's');
  return kept.length === 0 ? '' : '#' + kept.join('&');
}

// "ab12" → "AB:12"; no fingerprint → "—".
export function groupFingerprint(fp) {
  if (typeof fp !== 'string' || fp === '') return '—';
  const upper = fp.toUpperCase();
  const pairs = [];
  for (let i = 0; i < upper.length; i += 2) pairs.push(upper.slice(i, i + 2));
  return pairs.join(':');
}

// The text of one frame the page sends: {"p":1,"t":type, ...fields}, or null
// for a type only the desktop may send.
export function frameText(type, fields) {
  if (SERVER_ONLY.includes(type)) return null;
  return JSON.stringify(Object.assign({ p: PROTOCOL_VERSION, t: type }, fields));
}

// Whether `text` has more than SUBMIT_CHARS characters.
export function tooLong(text) {
  if (text.length <= SUBMIT_CHARS) return false;
  let count = 0;
  for (let at = 0; at < text.length; at += 1) {
    // A high surrogate and the low one after it are one character.
    const high = text.charCodeAt(at) >= 0xd800 && text.charCodeAt(at) <= 0xdbff;
    const low = text.charCodeAt(at + 1) >= 0xdc00 && text.charCodeAt(at + 1) <= 0xdfff;
    if (high && low) at += 1;
    if (++count > SUBMIT_CHARS) return true;
  }
  return false;
}

// Reconnect delays: 1000 ms, doubling per scheduled reconnect up to 15000 ms;
// an opened socket starts again at 1000 ms.
export function createReconnectPolicy(first = 1000, most = 15000) {
  let next = first;
  return {
    next() {
      const delay = next;
      next = Math.min(next * 2, most);
      return delay;
    },
    reset() {
      next = first;
    },
    peek: () => next,
  };
}

// One submission in flight at a time; released by the Ack or the close.
export function createSubmitGate() {
  let held = false;
  return {
    take() {
      if (held) return false;
      held = true;
      return true;
    },
    release() {
      held = false;
    },
    busy: () => held,
  };
}

export const isVersion = (v) => typeof v === 'number' && Number.isFinite(v);

// The protocol state as the desktop's frames build it (memory only).
export function createStore() {
  let state = { version: 0, request: null, lastSettled: null, settledHistory: [], prompts: [] };
  return {
    getState: () => state,
    // A snapshot at or above the held version replaces the state. Its
    // lastSettled may name an entry of its settledHistory without carrying
    // the task again: the state holds that entry.
    applySnapshot(snapshot) {
      if (!isObject(snapshot) || !isVersion(snapshot.version)) return false;
      if (snapshot.version < state.version) return false;
      const request = isObject(snapshot.request) ? snapshot.request : null;
      const settledHistory = Array.isArray(snapshot.settledHistory)
        ? snapshot.settledHistory.filter(isObject).slice(-HISTORY_KEEP)
        : [];
      let lastSettled = isObject(snapshot.lastSettled) ? snapshot.lastSettled : null;
      if (lastSettled && !('task' in lastSettled))
        lastSettled = settledHistory.findLast((settled) => settled.requestId === lastSettled.requestId) ?? {
          ...lastSettled,
          task: null,
        };
      state = {
        version: snapshot.version,
        request,
        prompts: request && Array.isArray(request.prompts) ? request.prompts.filter(isObject) : [],
        lastSettled,
        settledHistory,
      };
      return true;
    },
    // An event above the held version moves the state on by its kind.
    applyEvent(version, event) {
      if (!isVersion(version) || !isObject(event)) return false;
      if (version <= state.version) return false;
      const next = Object.assign({}, state, { version });
      switch (event.kind) {
        case 'TaskCreated':
          next.request = {
            requestId: event.requestId,
            settled: false,
            cancellable: true,
            task: null,
            prompts: [],
          };
          next.prompts = [];
          break;
        case 'TaskWorking':
          if (next.request) next.request = Object.assign({}, next.request, { task: event.task ?? null });
          break;
        case 'TaskNeedsApproval':
          next.prompts = [{ promptId: event.promptId, kind: 'approval', task: event.task ?? null }];
          break;
        case 'TaskNeedsClarification':
          next.prompts = [
            { promptId: event.promptId, kind: 'clarification', question: event.question ?? '' },
          ];
          break;
        case 'PromptResolved':
          next.prompts = next.prompts.filter((p) => p.promptId !== event.promptId);
          break;
        case 'RequestErrored':
          next.request = null;
          next.prompts = [];
          break;
        default: {
          const settled = { requestId: event.requestId, event: event.kind, task: event.task ?? null };
          next.lastSettled = settled;
          next.settledHistory = [...state.settledHistory, settled].slice(-HISTORY_KEEP);
          next.request = null;
          next.prompts = [];
        }
      }
      state = next;
      return true;
    },
    forgetVersion() {
      state = Object.assign({}, state, { version: 0 });
    },
    // The held request, seen no more: shown as FAILED with `reason` (the
    // version stays, so that Kyv's next Snapshot replaces it).
    endRequest(reason) {
      if (!state.request) return false;
      const task = Object.assign({}, isObject(state.request.task) ? state.request.task : {}, {
        state: 'FAILED',
        response: { voiced: false, message: reason },
      });
      const settled = { requestId: state.request.requestId, event: 'FAILED', task };
      state = Object.assign({}, state, {
        request: null,
        prompts: [],
        lastSettled: settled,
        settledHistory: [...state.settledHistory, settled].slice(-HISTORY_KEEP),
      });
      return true;
    },
  };
}

// Whether Kyv sent `task`'s answer cut: the rest is fetched (createFetches).
export const isCut = (task) => isObject(task) && isObject(task.response) && task.response.cut === true;

// While a request runs Kyv sends a frame at least every two seconds (Alive
// when it has nothing else to say); this long without one, it stopped
// answering.
export const QUIET_MS = 6000;

// The watch on Kyv's signs of life. `timers`: {setTimeout, clearTimeout};
// `onQuiet()` once Kyv was silent for QUIET_MS while watched; `onHeard()`
// when Kyv is heard again after that. heard() for every frame of Kyv;
// watch(on) whether a request runs on an open connection (a new watch
// counts from then on).
export function createQuietWatch(timers, onQuiet, onHeard, quietMs = QUIET_MS) {
  let timer = null;
  let watching = false;
  let quiet = false;
  const disarm = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  const arm = () => {
    disarm();
    timer = timers.setTimeout(() => {
      timer = null;
      quiet = true;
      onQuiet();
    }, quietMs);
  };
  return {
    heard() {
      if (quiet) {
        quiet = false;
        onHeard();
      }
      if (watching) arm();
    },
    watch(on) {
      if (on === watching) return;
      watching = on;
      if (on) arm();
      else disarm();
    },
    quiet: () => quiet,
  };
}

// Answers Kyv sent cut, fetched whole: fetch(requestId) resolves with the
// whole answer, asked for piece after piece (Fetch {requestId, from}, each
// answered by a Text frame), or rejects with `reasons.missing` when Kyv no
// longer holds it and with `reasons.closed` when the connection ended first
// or the first Fetch could not be sent. `send(type, fields)` sends a frame
// and says whether it could; heard(frame) takes every Text frame; closed()
// ends every fetch under way.
export function createFetches(send, reasons) {
  const pending = new Map(); // requestId -> {pieces, resolve, reject}

  function end(requestId, error, whole) {
    const fetch = pending.get(requestId);
    pending.delete(requestId);
    if (error) fetch.reject(new Error(error));
    else fetch.resolve(whole);
  }

  function ask(requestId, from) {
    if (!send('Fetch', { requestId, from })) end(requestId, reasons.closed);
  }

  return {
    fetch(requestId) {
      const under = pending.get(requestId);
      if (under) return under.promise;
      let resolve;
      let reject;
      const promise = new Promise((yes, no) => {
        resolve = yes;
        reject = no;
      });
      pending.set(requestId, { pieces: [], resolve, reject, promise });
      ask(requestId, 0);
      return promise;
    },
    heard(frame) {
      const fetch = pending.get(frame.requestId);
      if (!fetch) return;
      if (frame.missing === true || typeof frame.text !== 'string')
        return end(frame.requestId, reasons.missing);
      fetch.pieces.push(frame.text);
      if (isVersion(frame.next)) ask(frame.requestId, frame.next);
      else end(frame.requestId, null, fetch.pieces.join(''));
    },
    closed() {
      for (const requestId of [...pending.keys()]) end(requestId, reasons.closed);
    },
  };
}
