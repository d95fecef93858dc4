// The home screen's widgets on a phone: the channels they read, the task
// tokens and tones, and one renderer per widget type the phone shows.

import { THEME_PRESETS } from './home_core.mjs';
import { isObject } from './home_values.mjs';
import { isCut, isVersion } from './protocol.mjs';
import { el } from './dom.mjs';
import { preview } from './long_text.mjs';

// The most of a text a widget row or the request log shows: the rest is a
// tap away (saidLine), and a short text is laid out at once however it runs.
export const SHOWN_UNITS = 280;
export const shortText = (text) => preview(String(text), SHOWN_UNITS);

// `task`'s answer as a row shows it: `tag` of `className` with the answer's
// first SHOWN_UNITS, and when there is more (here, or still with Kyv) a
// "Show all" button that hands the task to `showAnswer(task)`.
export function saidLine(tag, className, task, showAnswer) {
  const said = responseText(task);
  const more = said.length > SHOWN_UNITS || isCut(task);
  return el(
    tag,
    { class: className },
    shortText(said),
    more && showAnswer
      ? el('button', {
          type: 'button',
          class: 'show-all',
          text: 'Show all',
          onclick: () => showAnswer(task),
        })
      : null,
  );
}

export const TOKENS = {
  COMPLETED: ['DONE', 'verified'],
  RESPONDED: ['SAID', 'verified'],
  FAILED: ['FAIL', 'alert'],
  PARTIAL_FAILURE: ['PART', 'caution'],
  CANCELLED: ['STOP', 'bone'],
  UNRECOGNIZED: ['????', 'caution'],
  AWAITING_PERMISSION: ['GATE', 'alert'],
  PLANNING: ['PLAN', 'live'],
  EXECUTING: ['EXEC', 'live'],
  VERIFYING: ['CHEK', 'live'],
};
export const tokenOf = (state) => TOKENS[state] ?? ['----', 'neutral'];

export const FILTERS = {
  completed: ['COMPLETED', 'RESPONDED'],
  refused: ['CANCELLED', 'UNRECOGNIZED'],
  failed: ['FAILED', 'PARTIAL_FAILURE'],
  awaiting: ['AWAITING_PERMISSION'],
};

// The channels of the widgets: worked out from the protocol state `s`, the
// environment and the link's {text, live}, each time widgets are refreshed.
export function channels(s, env, link) {
  const tasks = [...s.settledHistory]
    .reverse()
    .map((e) => e.task)
    .filter(isObject);
  const count = (states) => tasks.filter((t) => states.includes(t.state)).length;
  const active = env.pages.find((p) => p.id === env.activePageId);
  return {
    clock: Date.now(),
    tasks,
    activeTask: {
      task: s.request ? (s.request.task ?? null) : null,
      running: Boolean(s.request && !s.request.settled),
      waitingOn: s.prompts[0]?.kind ?? null,
    },
    approvals: s.prompts
      .filter((p) => p.kind === 'approval' && isObject(p.task))
      .map((p) => ({ promptId: p.promptId, task: p.task })),
    session: {
      turns: tasks.length,
      completed: count(FILTERS.completed),
      refused: count(FILTERS.refused),
      failed: count(FILTERS.failed),
      awaiting: s.prompts.length,
    },
    system: null,
    connection: { text: link.text, live: link.live },
    environment: {
      pages: env.pages.length,
      widgets: env.widgets.length,
      hidden: env.widgets.filter((w) => w.hidden).length,
      activePage: active ? active.name : '-',
      theme: env.theme.preset,
    },
  };
}

const two = (n) => String(n).padStart(2, '0');
const localTime = (ms) => {
  const d = new Date(ms);
  return two(d.getHours()) + ':' + two(d.getMinutes());
};

function taskRow(task, withTime) {
  const [token, tone] = tokenOf(task.state);
  return el(
    'div',
    { class: 'w-row' },
    el('span', { class: 'token tone-' + tone, text: token }),
    el('span', { class: 'text', text: shortText(task.rawInput ?? '') }),
    withTime && isVersion(task.createdAt)
      ? el('span', { class: 'time', text: localTime(task.createdAt) })
      : null,
  );
}

export const title = (text) => el('div', { class: 'w-title', text });
export const muted = (text) => el('div', { class: 'w-muted', text });

// One renderer per widget type shown on a phone: (body, config, reads,
// widget, ctx) fills `body` in place. `ctx` is the home screen's: {editing,
// armed (the key of the submitting button that asks "Send it?"),
// press(key, confirm, text), storeConfig(widgetId, config), showAnswer(task)}.
// Notes keep their text area (and its focus) across refreshes.
export const RENDERERS = {
  'kyv.status'(body, cfg, r) {
    const a = r.activeTask ?? {};
    const waiting =
      a.waitingOn === 'approval' ? 'AWAITING YOU' : a.waitingOn === 'clarification' ? 'ASKING' : null;
    const word = waiting ?? (a.running ? 'WORKING' : 'IDLE');
    const colour = waiting ? 'var(--c-alert)' : a.running ? 'var(--c-ember)' : 'var(--c-signal)';
    const line =
      a.waitingOn === 'approval'
        ? 'an action is stopped for you'
        : a.waitingOn === 'clarification'
          ? 'Kyv has asked you something'
          : a.running
            ? 'a turn is in flight'
            : `${r.session?.turns ?? 0} turns seen`;
    body.replaceChildren(
      cfg.showSigil === false ? null : el('div', { class: 'mark', text: 'K Y V' }),
      el('div', { class: 'w-big', style: 'color:' + colour, text: word }),
      cfg.showState === false ? null : muted(line),
    );
  },
  'kyv.currentTask'(body, cfg, r) {
    const task = r.activeTask?.task;
    if (!isObject(task)) return body.replaceChildren(title('Current'), muted('Nothing in flight.'));
    const plan = cfg.showPlan === false || !Array.isArray(task.plan) ? [] : task.plan;
    const stepped = Array.isArray(task.stepResults) && task.stepResults.length > 0;
    body.replaceChildren(
      title('Current'),
      taskRow(task, false),
      ...plan.map((step) =>
        el(
          'div',
          { class: 'w-row' },
          el('span', { class: 'token w-muted', text: stepped ? 'STEP' : '....' }),
          el('span', { class: 'text', text: step }),
        ),
      ),
    );
  },
  'kyv.tasks'(body, cfg, r) {
    const all = Array.isArray(r.tasks) ? r.tasks : [];
    let shown = FILTERS[cfg.filter] ? all.filter((t) => FILTERS[cfg.filter].includes(t.state)) : all;
    if (cfg.sort === 'oldest') shown = [...shown].reverse();
    const limit = Math.min(200, Math.max(1, Number.isFinite(cfg.limit) ? Math.round(cfg.limit) : 20));
    shown = shown.slice(0, limit);
    body.replaceChildren(
      title('History'),
      ...(shown.length > 0
        ? shown.map((t) => taskRow(t, cfg.showTime !== false))
        : [muted(all.length > 0 ? 'Nothing matches this filter.' : 'No turns seen on this device yet.')]),
    );
  },
  'kyv.approvals'(body, cfg, r) {
    const list = Array.isArray(r.approvals) ? r.approvals : [];
    if (list.length === 0)
      return body.replaceChildren(title('Approvals'), muted('Nothing is waiting on you.'));
    body.replaceChildren(
      title('Approvals'),
      ...list.flatMap(({ task }) => [
        el(
          'div',
          { class: 'w-row' },
          el('span', { class: 'token tone-alert', text: 'GATE' }),
          el('span', { class: 'text', text: task.approval?.what || task.rawInput || 'an action' }),
        ),
        task.approval?.consequence
          ? el('div', { class: 'tone-alert', text: task.approval.consequence })
          : null,
      ]),
      muted('Decide at the gate below.'),
    );
  },
  'kyv.session'(body, cfg, r) {
    const s = r.session ?? {};
    body.replaceChildren(
      figures([
        ['TURNS', s.turns],
        ['DONE', s.completed],
        ['REFUSED', s.refused],
        ['FAILED', s.failed],
      ]),
    );
  },
  'kyv.activity'(body, cfg, r) {
    const windows = { hour: [12, 300000, '5m'], day: [24, 3600000, '1h'], week: [7, 86400000, '1d'] };
    const [bars, step, unit] = windows[cfg.window] ?? windows.day;
    const span = bars * step;
    const now = isVersion(r.clock) ? r.clock : Date.now();
    const counts = new Array(bars).fill(0);
    let total = 0;
    for (const t of Array.isArray(r.tasks) ? r.tasks : []) {
      if (!isVersion(t.createdAt)) continue;
      const age = now - t.createdAt;
      if (age < 0 || age >= span) continue;
      counts[bars - 1 - Math.floor(age / step)] += 1;
      total += 1;
    }
    const highest = Math.max(1, ...counts);
    body.replaceChildren(
      title('Activity'),
      el(
        'div',
        { class: 'w-bars' },
        ...counts.map((n) =>
          el('i', { class: n === 0 ? 'dim' : null, style: `height:${Math.max(2, (n / highest) * 100)}%` }),
        ),
      ),
      muted(`${total} turns · ${unit} per bar`),
    );
  },
  'kyv.console'(body, cfg, r, widget, ctx) {
    const rows = [];
    const active = r.activeTask?.task;
    if (isObject(active)) {
      const [token] = active.state in TOKENS ? tokenOf(active.state) : ['....'];
      rows.push(
        el(
          'div',
          { class: 'w-row' },
          el('span', { class: 'token tone-live', text: token }),
          el('span', { class: 'text', text: shortText(active.rawInput ?? '') }),
        ),
      );
    }
    for (const t of (Array.isArray(r.tasks) ? r.tasks : []).slice(0, 30)) {
      rows.push(taskRow(t, true));
      if (responseText(t)) rows.push(saidLine('div', 'w-said', t, ctx?.showAnswer));
    }
    body.replaceChildren(
      title('Console'),
      ...(rows.length > 0 ? rows : [muted('Type below. Kyv answers here.')]),
    );
  },
  'env.stats'(body, cfg, r) {
    const e = r.environment ?? {};
    const preset = THEME_PRESETS.find((p) => p.id === e.theme);
    body.replaceChildren(
      figures([
        ['PAGES', e.pages],
        ['WIDGETS', e.widgets],
        ['HIDDEN', e.hidden],
        ['THEME', (preset ? preset.name : String(e.theme ?? '')).toUpperCase()],
      ]),
    );
  },
  'util.clock'(body, cfg, r) {
    const d = new Date(isVersion(r.clock) ? r.clock : Date.now());
    const time = d.toLocaleTimeString(undefined, {
      hour: '2-digit',
      minute: '2-digit',
      second: cfg.seconds ? '2-digit' : undefined,
      hour12: !cfg.hour24,
    });
    body.replaceChildren(
      el('div', { class: 'w-clock' + (cfg.face === 'display' ? ' display' : ''), text: time }),
      cfg.showDate === false
        ? null
        : muted(d.toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' })),
    );
  },
  'util.date'(body, cfg, r) {
    const d = new Date(isVersion(r.clock) ? r.clock : Date.now());
    let text;
    if (cfg.format === 'iso') text = d.toISOString().slice(0, 10);
    else if (cfg.format === 'short')
      text = d.toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
    else text = d.toLocaleDateString(undefined, { day: 'numeric', month: 'long' });
    body.replaceChildren(
      cfg.showWeekday === false
        ? null
        : el('div', { class: 'w-big', text: d.toLocaleDateString(undefined, { weekday: 'long' }) }),
      muted(text),
    );
  },
  'util.notes'(body, cfg, r, widget, ctx) {
    let area = body.querySelector('textarea');
    let head = body.querySelector('.w-title');
    if (!area) {
      head = title('');
      area = el('textarea', { class: 'w-notes', 'aria-label': 'Notes' });
      area.addEventListener('input', () => ctx.storeConfig(widget.id, { body: area.value }));
      body.replaceChildren(head, area);
    }
    head.textContent = cfg.title ?? '';
    head.hidden = !cfg.title;
    area.readOnly = ctx.editing;
    area.style.fontSize = Math.min(48, Math.max(9, Number(cfg.fontSize) || 13)) + 'px';
    area.style.textAlign = ['left', 'center', 'right'].includes(cfg.align) ? cfg.align : 'left';
    // What is being typed is never replaced by the stored text.
    if (document.activeElement !== area && area.value !== (cfg.body ?? '')) area.value = cfg.body ?? '';
  },
  'util.command'(body, cfg, r, widget, ctx) {
    const text = String(cfg.text ?? '').trim();
    const button = el('button', {
      type: 'button',
      class: 'w-command',
      disabled: text === '',
      title: text === '' ? 'Set what this says in its settings.' : text,
      text: ctx.armed === widget.id ? 'Send it?' : cfg.label || 'Run',
    });
    button.addEventListener('click', () => ctx.press(widget.id, cfg.confirm, text));
    body.replaceChildren(button);
  },
  'util.shortcuts'(body, cfg, r, widget, ctx) {
    const lines = String(cfg.lines ?? '')
      .split('\n')
      .map((l) => l.trim())
      .filter((l) => l !== '')
      .slice(0, 24);
    body.replaceChildren(
      title(cfg.title || 'Favourites'),
      lines.length === 0
        ? muted('Add one line per button in its settings.')
        : el(
            'div',
            { class: 'w-buttons' },
            ...lines.map((line, i) => {
              const key = widget.id + '#' + i;
              return el('button', {
                type: 'button',
                text: ctx.armed === key ? 'Send it?' : line,
                onclick: () => ctx.press(key, cfg.confirm, line),
              });
            }),
          ),
    );
  },
  'util.spacer'(body, cfg) {
    body.replaceChildren(el('div', { class: 'w-spacer', text: cfg.label ?? '' }));
  },
};

function figures(pairs) {
  return el(
    'div',
    { class: 'w-figures' },
    ...pairs.map(([label, value]) =>
      el('div', null, el('b', { text: value ?? 0 }), el('span', { text: label })),
    ),
  );
}

// With confirm on, the first press arms the button and the second submits.

// A task's answer: its voiced text, else its message.
export function responseText(task) {
  const response = isObject(task?.response) ? task.response : null;
  if (!response) return '';
  return String(response.voiced || response.message || '');
}
