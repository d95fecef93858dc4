#include "lib/frontend.hpp"

namespace kyv::lib {
namespace {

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
</style>
<script src="app.js" defer></script>
</head>
<body>
<h1>Kyv</h1>
<p id="health" data-state="pending">Asking Kyv how its start went…</p>
<ul id="failures"></ul>
<p id="log-path"></p>
<h2>Events</h2>
<ol id="events"></ol>
</body>
</html>
)html";

constexpr const char* kAppJs = R"js(// Kyv's entry page: boot health and events over the IPC gateway.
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

function listen(token) {
  const socket = new WebSocket(`ws://${location.host}/events`, ['kyv', 'kyv-token.' + token]);
  socket.addEventListener('message', (message) => {
    const item = document.createElement('li');
    item.textContent = message.data;
    document.getElementById('events').append(item);
  });
}

async function main() {
  const token = takeToken();
  if (!token) {
    showUnreachable('Open this page through the address Kyv printed when it started.');
    return;
  }
  listen(token);
  try {
    showHealth(await invoke(token, 'boot_health'));
  } catch (error) {
    showUnreachable(`Kyv did not answer: ${error.message}`);
  }
}

main();
)js";

}  // namespace

std::vector<shell::Asset> frontend_assets() {
    return {
        {"index.html", "text/html; charset=utf-8", kIndexHtml},
        {"app.js", "text/javascript; charset=utf-8", kAppJs},
    };
}

}  // namespace kyv::lib
