/*
 * Holds the gateway's page and its script as two string literals and hands them out as named
 * assets. In the browser the script first takes the token, then wires the buttons, opens the event
 * socket and asks for boot_health. A typed message goes out as a POST carrying a fresh stream id,
 * and its answer comes back in pieces over the socket, matched by that id. A look at the screen
 * instead gets its whole answer in the reply to its one call. Both paths share
 * conversation.streamId, which is null when no streamed turn is being shown.
 */
#include "lib/frontend.hpp"

namespace kyv::lib {
namespace {

// The script finds its elements by the ids set here and uses them without a null check, so an id
// must be renamed in both literals together. The defer attribute makes the script run after the
// page is parsed, when those elements exist. All three buttons start disabled: Send is enabled
// when the event socket opens, Stop when a turn begins, Look once a token is found. The
// "Thinking…" and "Looking at the screen…" texts come from CSS keyed on data-state, so they vanish
// when the script changes the state. The text must not contain the raw string's closing sequence.
constexpr const char* kIndexHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kyv</title>
<link rel="icon" href="data:,">
<style>
  body { background: rgb(3, 2, 3); color: #e8e6e8; font: 15px/1.5 system-ui, sans-serif; margin: 2rem auto; max-width: 44rem; padding: 0 1rem; }
  h1 { font-weight: 600; margin-bottom: 0.5rem; }
  h2 { font-size: 1rem; font-weight: 600; margin-top: 2rem; }
  #health[data-state="healthy"] { color: #7fd18b; }
  #health[data-state="degraded"], #health[data-state="unreachable"] { color: #f0a35e; }
  #failures li { margin-bottom: 0.5rem; }
  .technical, #log-path, #events { color: #a9a4a9; font-size: 0.85rem; }
  #events { font-family: ui-monospace, monospace; white-space: pre-wrap; word-break: break-all; }
  #say-form { display: flex; gap: 0.5rem; }
  #say-text { flex: 1; background: #1b191b; color: inherit; border: 1px solid #4a464a; border-radius: 4px; padding: 0.4rem 0.6rem; font: inherit; }
  #reply { white-space: pre-wrap; min-height: 1.5em; }
  #reply[data-state="thinking"]::before { content: "Thinking…"; color: #a9a4a9; }
  #reply-outcome { color: #a9a4a9; font-size: 0.85rem; }
  #reply[data-state="looking"]::before { content: "Looking at the screen…"; color: #a9a4a9; }
  #vision-indicator { color: #a9a4a9; font-size: 0.85rem; }
  #vision-indicator[data-stage="CAPTURING"], #vision-indicator[data-stage="ANALYZING"] { color: #f0a35e; }
  #vision-indicator[data-stage="FAILED"] { color: #e07a7a; }
</style>
<script src="app.js" defer></script>
</head>
<body>
<h1>Kyv</h1>
<p id="health" data-state="pending">Asking Kyv how its start went…</p>
<ul id="failures"></ul>
<p id="log-path"></p>
<h2>Talk to Kyv</h2>
<form id="say-form">
<input id="say-text" type="text" autocomplete="off" aria-label="What to say to Kyv" placeholder="Say something to Kyv">
<button id="say-send" type="submit" disabled>Send</button>
<button id="say-stop" type="button" disabled>Stop</button>
<button id="say-look" type="button" disabled title="Kyv looks at the screen and answers">Look</button>
</form>
<p id="vision-indicator" data-stage=""></p>
<p id="reply" data-state="idle"></p>
<p id="reply-outcome"></p>
<h2>Events</h2>
<ol id="events"></ol>
</body>
</html>
)html";

// takeToken accepts exactly 64 lowercase hex digits from the fragment and otherwise falls back to
// sessionStorage, which is what lets a reload work. The socket passes the token as a subprotocol
// because browsers cannot set headers on a WebSocket. say stores its stream id before invoking, so
// pieces that arrive before the call returns still match; onStreamEvent drops other ids. endTurn
// and look set the id to null, so late pieces of a finished or abandoned turn are ignored. The
// catch in say compares ids first, so an old failing call cannot end a newer turn.
constexpr const char* kAppJs =
    R"js(// Kyv's entry page: boot health, a conversation with the assistant and the
// events, all over the IPC gateway.
'use strict';

const TOKEN_KEY = 'kyv.gateway.token';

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
async function invoke(token, command, args = {}) {
  const response = await fetch('/invoke/' + encodeURIComponent(command), {
    method: 'POST',
    headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    cache: 'no-store',
  });
  const body = await response.json();
  if (!response.ok) throw new Error(typeof body === 'string' ? body : JSON.stringify(body));
  return body;
}

function showHealth(health) {
  const status = document.getElementById('health');
  const list = document.getElementById('failures');
  list.replaceChildren();
  if (health.healthy) {
    status.dataset.state = 'healthy';
    status.textContent = 'Kyv started without problems.';
  } else {
    status.dataset.state = 'degraded';
    status.textContent = `Kyv started, but ${health.failures.length} part(s) of its start failed:`;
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
  }
  document.getElementById('log-path').textContent =
    health.logPath ? `Start-up log: ${health.logPath}` : 'No start-up log on this machine.';
}

function showUnreachable(text) {
  const status = document.getElementById('health');
  status.dataset.state = 'unreachable';
  status.textContent = text;
}

// The conversation: one streamed turn at a time, shown as its pieces arrive.
const conversation = { streamId: null };

// A fresh stream id: 16 random bytes in hexadecimal.
function newStreamId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function describeOutcome(thought) {
  switch (thought.outcome) {
    case 'SPOKE': return `Kyv answered with ${thought.model}.`;
    case 'UNAVAILABLE': case 'NO_ANSWER': return `Kyv could not answer: ${thought.reason}`;
    case 'MODEL_BUSY': return `The model is busy${thought.holder ? ` with ${thought.holder}` : ''}; try again shortly.`;
    case 'CANCELLED': return 'Stopped.';
    case 'NOTHING_TO_DO': return 'Nothing was said.';
    default: return thought.outcome;
  }
}

function endTurn(outcomeText) {
  conversation.streamId = null;
  document.getElementById('say-stop').disabled = true;
  document.getElementById('reply-outcome').textContent = outcomeText;
}

function onStreamEvent(event) {
  if (event.streamId !== conversation.streamId) return;
  const reply = document.getElementById('reply');
  if (event.kind === 'thinking') {
    reply.dataset.state = 'thinking';
  } else if (event.kind === 'response') {
    reply.dataset.state = 'speaking';
    reply.textContent += event.text;
  } else if (event.kind === 'done') {
    // The finished reply comes cleaned of the model's hidden reasoning.
    if (event.thought.outcome === 'SPOKE') reply.textContent = event.thought.text;
    reply.dataset.state = 'done';
    endTurn(describeOutcome(event.thought));
  }
}

async function say(token) {
  const input = document.getElementById('say-text');
  const streamId = newStreamId();
  conversation.streamId = streamId;
  const reply = document.getElementById('reply');
  reply.textContent = '';
  reply.dataset.state = 'waiting';
  document.getElementById('reply-outcome').textContent = '';
  document.getElementById('say-stop').disabled = false;
  const text = input.value;
  input.value = '';
  try {
    await invoke(token, 'kyv_say_streaming', { text, streamId });
  } catch (error) {
    if (conversation.streamId === streamId) {
      reply.dataset.state = 'failed';
      endTurn(`Kyv could not take that: ${error.message}`);
    }
  }
}

// The look: Kyv reads the screen and answers the question in one call; the
// vision indicator is refreshed while it runs, so the operator sees it look.
function describeLook(outcome) {
  switch (outcome.outcome) {
    case 'Saw': return outcome.thought.outcome === 'SPOKE'
      ? `Kyv looked at the screen and answered with ${outcome.thought.model}.`
      : describeOutcome(outcome.thought);
    case 'NotPermitted': return 'Kyv may not look at the screen: grant it OBSERVE_SCREEN first.';
    case 'CouldNotSee': case 'CouldNotRead': return `Kyv could not look: ${outcome.reason}`;
    case 'ModelBusy': return `The model is busy${outcome.holder ? ` with ${outcome.holder}` : ''}; try again shortly.`;
    default: return outcome.outcome;
  }
}

async function showIndicator(token) {
  const element = document.getElementById('vision-indicator');
  try {
    const indicator = await invoke(token, 'vision_indicator');
    element.dataset.stage = indicator.stage;
    const who = indicator.watchers.length ? ` (may look: ${indicator.watchers.join(', ')})` : '';
    const note = indicator.note ? `: ${indicator.note}` : '';
    element.textContent = `Screen: ${indicator.stage}${who}${note}`;
  } catch (error) {
    element.dataset.stage = '';
    element.textContent = `Screen: unknown (${error.message})`;
  }
}

async function look(token) {
  const input = document.getElementById('say-text');
  const reply = document.getElementById('reply');
  const asked = input.value;
  input.value = '';
  conversation.streamId = null;
  reply.textContent = '';
  reply.dataset.state = 'looking';
  document.getElementById('reply-outcome').textContent = '';
  const button = document.getElementById('say-look');
  button.disabled = true;
  const refresh = setInterval(() => showIndicator(token), 250);
  showIndicator(token);
  try {
    const outcome = await invoke(token, 'kyv_look', { asked });
    if (outcome.outcome === 'Saw' && outcome.thought.outcome === 'SPOKE') reply.textContent = outcome.thought.text;
    reply.dataset.state = 'done';
    endTurn(describeLook(outcome));
  } catch (error) {
    reply.dataset.state = 'failed';
    endTurn(`Kyv could not take that: ${error.message}`);
  } finally {
    clearInterval(refresh);
    button.disabled = false;
    showIndicator(token);
  }
}

function setUpConversation(token) {
  document.getElementById('say-look').addEventListener('click', () => look(token));
  document.getElementById('say-form').addEventListener('submit', (event) => {
    event.preventDefault();
    say(token);
  });
  document.getElementById('say-stop').addEventListener('click', () => {
    if (conversation.streamId) invoke(token, 'kyv_cancel_stream', { streamId: conversation.streamId }).catch(() => {});
  });
}

function listen(token) {
  const socket = new WebSocket(`ws://${location.host}/events`, ['kyv', 'kyv-token.' + token]);
  // Speaking waits for the events: a reply must not stream past the page.
  socket.addEventListener('open', () => { document.getElementById('say-send').disabled = false; });
  socket.addEventListener('close', () => { document.getElementById('say-send').disabled = true; });
  socket.addEventListener('message', (message) => {
    const item = document.createElement('li');
    item.textContent = message.data;
    document.getElementById('events').append(item);
    const { event, payload } = JSON.parse(message.data);
    if (event === 'kyv://stream') onStreamEvent(payload);
  });
}

async function main() {
  const token = takeToken();
  if (!token) {
    showUnreachable('Open this page through the address Kyv printed when it started.');
    return;
  }
  setUpConversation(token);
  listen(token);
  document.getElementById('say-look').disabled = false;
  showIndicator(token);
  try {
    showHealth(await invoke(token, 'boot_health'));
  } catch (error) {
    showUnreachable(`Kyv did not answer: ${error.message}`);
  }
}

main();
)js";

}  // namespace

// The name "app.js" must stay equal to the script's src in kIndexHtml, or the page loads without
// its script. Both types declare utf-8 because the literals hold characters outside ASCII, such as
// the ellipsis in the page's first status line. Each call builds a new vector, while the text it
// is built from has static storage.
std::vector<shell::Asset> frontend_assets() {
    return {
        {"index.html", "text/html; charset=utf-8", kIndexHtml},
        {"app.js", "text/javascript; charset=utf-8", kAppJs},
    };
}

}  // namespace kyv::lib
