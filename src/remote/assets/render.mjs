// Drawing the protocol state: the approval gate (a fixed overlay above
// everything, never part of a layout) and the request log of the setup
// screen. Every text from a frame is put in as text.

import { isObject } from './home_values.mjs';
import { $, el } from './dom.mjs';
import { responseText, saidLine, shortText } from './widgets.mjs';

// The gate's drawing; its buttons send through `send(type, fields)`. It is
// rebuilt only when the prompt shown changes, so an answer being typed stays.
export function createGateView(send) {
  let gateShown = '';

  return function drawGate(s) {
    const box = $('gate');
    const prompt = s.prompts[0];
    const key = prompt ? JSON.stringify([s.request?.requestId, prompt]) : '';
    if (key === gateShown) return;
    gateShown = key;
    if (!prompt) {
      box.hidden = true;
      box.replaceChildren();
      return;
    }
    const requestId = s.request?.requestId;
    if (prompt.kind === 'approval') {
      const task = isObject(prompt.task) ? prompt.task : {};
      const plan = Array.isArray(task.plan) ? task.plan.map(String).join(' · ') : '';
      box.replaceChildren(
        el('div', { class: 'kind', text: 'approval required' }),
        el('b', { class: 'raw', text: task.rawInput ?? '' }),
        el('div', {
          class: 'intent',
          text: String(task.resolvedIntent ?? '') + ' · ' + String(task.riskLevel ?? ''),
        }),
        task.approval?.consequence
          ? el('div', { class: 'consequence', text: task.approval.consequence })
          : null,
        plan ? el('div', { class: 'plan', text: plan }) : null,
        el(
          'div',
          { class: 'row' },
          el('button', {
            id: 'gate-approve',
            type: 'button',
            text: 'Approve',
            onclick: () => send('Approve', { requestId, promptId: prompt.promptId, approved: true }),
          }),
          el('button', {
            id: 'gate-reject',
            type: 'button',
            text: 'Reject',
            onclick: () => send('Approve', { requestId, promptId: prompt.promptId, approved: false }),
          }),
        ),
      );
    } else {
      const input = el('input', { id: 'gate-answer', type: 'text' });
      box.replaceChildren(
        el('div', { class: 'kind', text: 'needs an answer' }),
        el('div', { class: 'question', text: prompt.question ?? '' }),
        el(
          'div',
          { class: 'row' },
          input,
          el('button', {
            type: 'button',
            text: 'Answer',
            onclick: () => send('Answer', { requestId, promptId: prompt.promptId, answer: input.value }),
          }),
        ),
      );
    }
    box.hidden = false;
  };
}

// The request log: the held request's task, then the settled ones, newest
// first; a long answer is cut, and `showAnswer(task)` shows it whole.
export function drawLog(s, showAnswer) {
  const entries = [];
  if (s.request && isObject(s.request.task)) entries.push(['working', s.request.task]);
  for (const settled of [...s.settledHistory].reverse()) {
    if (isObject(settled.task)) entries.push([String(settled.event ?? ''), settled.task]);
  }
  $('log').replaceChildren(
    ...entries.map(([label, task]) => {
      return el(
        'li',
        null,
        el('span', { class: 'what', text: label }),
        ' ',
        el('span', { text: shortText(task.rawInput ?? '') }),
        responseText(task) ? saidLine('span', 'said', task, showAnswer) : null,
      );
    }),
  );
}
