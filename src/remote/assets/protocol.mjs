// The phone page's side of the desktop's request protocol, with no document,
// socket or storage in it: the address fragment's parameters, the frames the
// page may send and how long a text may be, the protocol state the desktop's
// frames build, the reconnect back-off and the one-submission gate.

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
    // A snapshot at or above the held version replaces the state.
    applySnapshot(snapshot) {
      if (!isObject(snapshot) || !isVersion(snapshot.version)) return false;
      if (snapshot.version < state.version) return false;
      const request = isObject(snapshot.request) ? snapshot.request : null;
      state = {
        version: snapshot.version,
        request,
        prompts: request && Array.isArray(request.prompts) ? request.prompts.filter(isObject) : [],
        lastSettled: isObject(snapshot.lastSettled) ? snapshot.lastSettled : null,
        settledHistory: Array.isArray(snapshot.settledHistory)
          ? snapshot.settledHistory.filter(isObject).slice(-HISTORY_KEEP)
          : [],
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
