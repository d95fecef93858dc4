// The widget catalogue and the registry that serves it (register, get,
// resolve, list, search), widget settings (defaults and coercion), the
// channels a widget reads, and sources (value holders wired on first use).

import {
  PLACEHOLDER_TYPE,
  WIDGET_READS,
  clamp,
  copyJson,
  cutChars,
  deepFreeze,
  hasOwn,
  isFiniteNumber,
  isObject,
  nonBlank,
  textOrder,
} from './home_values.mjs';

// The widget catalogue

const bool = (key, label, value) => ({ key, label, kind: 'boolean', default: value });
const num = (key, label, value, min, max, step) => ({
  key,
  label,
  kind: 'number',
  default: value,
  min,
  max,
  step,
});
const text = (key, label, value, maxLength, extra) =>
  Object.assign({ key, label, kind: 'text', default: value, maxLength }, extra);
const select = (key, label, value, options) => ({
  key,
  label,
  kind: 'select',
  default: value,
  options: options.map(([v, l]) => ({ value: v, label: l })),
});
const size = (spec) => {
  const [w, h] = spec.split('x').map(Number);
  return { w, h };
};

// One catalogue entry: `on` is "desktop" or "both"; sizes are "WxH".
function entry(e) {
  const definition = {
    type: e.type,
    name: e.name,
    description: e.description,
    icon: e.icon,
    category: e.category,
    defaultSize: { desktop: size(e.desktop), mobile: size(e.mobile) },
    minSize: size(e.min),
  };
  if (e.sizes) definition.sizes = e.sizes.map(([label, s]) => Object.assign(size(s), { label }));
  definition.config = e.config || [];
  definition.reads = e.reads || [];
  if (e.on === 'desktop') definition.platforms = ['desktop'];
  if (e.submits) definition.canSubmit = true;
  return definition;
}

export const FIRST_PARTY_WIDGETS = deepFreeze([
  entry({
    type: 'kyv.briefing',
    name: 'Briefing',
    category: 'KYV',
    on: 'desktop',
    icon: '☀',
    desktop: '4x3',
    mobile: '4x3',
    min: '3x2',
    sizes: [
      ['Small', '4x2'],
      ['Medium', '4x3'],
      ['Large', '6x4'],
    ],
    reads: ['approvals'],
    config: [bool('showGreeting', 'Show the greeting', true)],
    description: 'A greeting, and whether anything is actually waiting on you.',
  }),
  entry({
    type: 'kyv.console',
    name: 'Console',
    category: 'KYV',
    on: 'both',
    icon: '›',
    desktop: '8x10',
    mobile: '4x9',
    min: '3x4',
    sizes: [
      ['Tall', '6x8'],
      ['Large', '8x10'],
      ['Full', '12x12'],
    ],
    submits: true,
    config: [
      bool('showComposer', 'Show composer', true),
      bool('showEmptyState', 'Show the empty state', true),
    ],
    description: 'The full conversation surface. Type here and Kyv answers.',
  }),
  entry({
    type: 'kyv.office',
    name: 'Virtual Office',
    category: 'KYV',
    on: 'desktop',
    icon: '▦',
    desktop: '6x6',
    mobile: '4x5',
    min: '3x3',
    sizes: [
      ['Small', '4x4'],
      ['Medium', '6x6'],
      ['Large', '10x8'],
    ],
    config: [
      bool('showLabels', 'Show names and activity', true),
      bool('showControls', 'Show the team controls', true),
      num('pollMs', 'Refresh (ms)', 1000, 250, 10000, 250),
    ],
    description: 'The team, drawn from real agent state. An idle team is drawn idle.',
  }),
  entry({
    type: 'kyv.team',
    name: 'Team',
    category: 'KYV',
    on: 'desktop',
    icon: '⚇',
    desktop: '10x10',
    mobile: '4x10',
    min: '4x6',
    sizes: [
      ['Medium', '8x8'],
      ['Large', '10x10'],
      ['Full', '12x12'],
    ],
    description: 'Create, configure and inspect agents and teams. Every number on it is a real count.',
  }),
  entry({
    type: 'kyv.studio',
    name: 'Personality Studio',
    category: 'KYV',
    on: 'desktop',
    icon: '✎',
    desktop: '8x10',
    mobile: '4x10',
    min: '4x6',
    sizes: [
      ['Medium', '6x8'],
      ['Large', '8x10'],
      ['Full', '12x12'],
    ],
    description: 'Configure each agent individually. Cannot change what any of them may do.',
  }),
  entry({
    type: 'kyv.memory',
    name: 'Memory',
    category: 'KYV',
    on: 'desktop',
    icon: '◈',
    desktop: '8x8',
    mobile: '4x8',
    min: '4x4',
    sizes: [
      ['Medium', '6x6'],
      ['Large', '8x8'],
      ['Full', '12x10'],
    ],
    description: 'What an agent knows, where each piece came from, and who it has worked with.',
  }),
  entry({
    type: 'kyv.recall',
    name: 'What Kyv Knows',
    category: 'KYV',
    on: 'desktop',
    icon: '◇',
    desktop: '4x3',
    mobile: '4x3',
    min: '3x2',
    sizes: [
      ['Small', '4x2'],
      ['Medium', '4x3'],
      ['Tall', '6x5'],
    ],
    config: [num('limit', 'Memories shown', 3, 1, 8, 1), bool('showAge', 'Show when each was filed', true)],
    description: 'The memories Kyv ranks highest, and where each one came from.',
  }),
  entry({
    type: 'kyv.status',
    name: 'Kyv Status',
    category: 'KYV',
    on: 'both',
    icon: '◉',
    desktop: '4x2',
    mobile: '4x2',
    min: '2x1',
    sizes: [
      ['Small', '2x1'],
      ['Medium', '4x2'],
      ['Large', '4x4'],
    ],
    reads: ['activeTask', 'session'],
    config: [bool('showSigil', 'Show the sigil', true), bool('showState', 'Show the state line', true)],
    description: 'The sigil, and whether Kyv is idle, thinking or waiting on you.',
  }),
  entry({
    type: 'kyv.currentTask',
    name: 'Current Task',
    category: 'KYV',
    on: 'both',
    icon: '▶',
    desktop: '4x3',
    mobile: '4x3',
    min: '2x2',
    reads: ['activeTask'],
    config: [bool('showPlan', 'Show the plan', true)],
    description: 'What Kyv is doing right now, step by step.',
  }),
  entry({
    type: 'kyv.approvals',
    name: 'Approval Queue',
    category: 'KYV',
    on: 'both',
    icon: '⚑',
    desktop: '6x4',
    mobile: '4x4',
    min: '3x2',
    reads: ['approvals'],
    submits: true,
    description: 'Actions stopped for your decision. Deciding still goes through the gate.',
  }),
  entry({
    type: 'kyv.session',
    name: 'Active Session',
    category: 'KYV',
    on: 'both',
    icon: '◷',
    desktop: '4x2',
    mobile: '2x2',
    min: '2x1',
    reads: ['session'],
    config: [bool('compact', 'Compact', false)],
    description: 'Turns taken, refusals, approvals and how long Kyv has been up.',
  }),
  entry({
    type: 'kyv.tasks',
    name: 'Task History',
    category: 'TASKS',
    on: 'both',
    icon: '☰',
    desktop: '4x5',
    mobile: '4x5',
    min: '2x2',
    sizes: [
      ['Medium', '4x4'],
      ['Tall', '4x8'],
      ['Large', '6x10'],
    ],
    reads: ['tasks'],
    config: [
      num('limit', 'Entries', 20, 1, 200, 1),
      select('filter', 'Show', 'all', [
        ['all', 'Everything'],
        ['completed', 'Completed only'],
        ['refused', 'Refused only'],
        ['failed', 'Failed only'],
        ['awaiting', 'Awaiting a decision'],
      ]),
      select('sort', 'Order', 'newest', [
        ['newest', 'Newest first'],
        ['oldest', 'Oldest first'],
      ]),
      bool('showTime', 'Show timestamps', true),
    ],
    description: 'Recent turns, with their outcome.',
  }),
  entry({
    type: 'kyv.reminders',
    name: 'Upcoming',
    category: 'TASKS',
    on: 'desktop',
    icon: '⏰',
    desktop: '4x3',
    mobile: '4x3',
    min: '2x2',
    sizes: [
      ['Small', '3x2'],
      ['Medium', '4x3'],
      ['Tall', '4x5'],
    ],
    config: [num('limit', 'Reminders shown', 3, 1, 8, 1), bool('showAction', 'Say what each one does', true)],
    description: 'The next few reminders: when each fires, and what firing does.',
  }),
  entry({
    type: 'kyv.activity',
    name: 'Activity',
    category: 'TASKS',
    on: 'both',
    icon: '▁▃▅',
    desktop: '6x3',
    mobile: '4x3',
    min: '3x2',
    reads: ['tasks', 'clock'],
    config: [
      select('window', 'Window', 'day', [
        ['hour', 'Last hour'],
        ['day', 'Last 24 hours'],
        ['week', 'Last 7 days'],
      ]),
    ],
    description: 'Turns over the last stretch, as a bar per interval.',
  }),
  entry({
    type: 'kyv.readiness',
    name: 'Readiness',
    category: 'SYSTEM',
    on: 'desktop',
    icon: '✓',
    desktop: '4x3',
    mobile: '4x3',
    min: '3x2',
    sizes: [
      ['Small', '4x2'],
      ['Medium', '4x3'],
      ['Tall', '5x5'],
    ],
    config: [
      bool('showModels', 'Show the configured models', true),
      bool('showEndpoint', 'Show the endpoint', true),
    ],
    description: 'Which model Kyv is set to think with, and — when you ask — whether it answers.',
  }),
  entry({
    type: 'kyv.remote',
    name: 'Connection',
    category: 'SYSTEM',
    on: 'desktop',
    icon: '⇄',
    desktop: '4x3',
    mobile: '4x3',
    min: '2x2',
    config: [bool('showDevices', 'List paired devices', true)],
    description: 'The LAN transport: listening, paired devices, and refusals.',
  }),
  entry({
    type: 'env.stats',
    name: 'Environment',
    category: 'SYSTEM',
    on: 'both',
    icon: '▤',
    desktop: '4x2',
    mobile: '2x2',
    min: '2x1',
    reads: ['environment'],
    description: 'This environment: pages, widgets, and the theme in force.',
  }),
  entry({
    type: 'util.clock',
    name: 'Clock',
    category: 'INFORMATION',
    on: 'both',
    icon: '◴',
    desktop: '3x2',
    mobile: '2x2',
    min: '1x1',
    sizes: [
      ['Tiny', '1x1'],
      ['Small', '2x2'],
      ['Medium', '4x3'],
      ['Huge', '6x5'],
    ],
    reads: ['clock'],
    config: [
      bool('hour24', '24-hour', false),
      bool('seconds', 'Show seconds', false),
      bool('showDate', 'Show the date', true),
      select('face', 'Face', 'mono', [
        ['mono', 'Machine'],
        ['display', 'Engraved'],
        ['plain', 'Plain'],
      ]),
    ],
    description: 'The time, at whatever size you want it.',
  }),
  entry({
    type: 'util.date',
    name: 'Date',
    category: 'INFORMATION',
    on: 'both',
    icon: '▦',
    desktop: '2x2',
    mobile: '2x2',
    min: '1x1',
    reads: ['clock'],
    config: [
      select('format', 'Format', 'long', [
        ['long', 'Tuesday, 19 August'],
        ['short', 'Tue 19 Aug'],
        ['iso', '2026-08-19'],
      ]),
      bool('showWeekday', 'Show the weekday', true),
    ],
    description: 'Today, spelled out.',
  }),
  entry({
    type: 'util.notes',
    name: 'Notes',
    category: 'PERSONAL',
    on: 'both',
    icon: '✍',
    desktop: '4x3',
    mobile: '4x3',
    min: '2x1',
    config: [
      text('title', 'Title', '', 40),
      text('body', 'Text', '', 4000, { multiline: true }),
      num('fontSize', 'Text size', 13, 9, 48, 1),
      select('align', 'Alignment', 'left', [
        ['left', 'Left'],
        ['center', 'Centre'],
        ['right', 'Right'],
      ]),
      select('face', 'Face', 'sans', [
        ['sans', 'Prose'],
        ['mono', 'Machine'],
      ]),
    ],
    description: 'A scrap of text that stays where you put it.',
  }),
  entry({
    type: 'util.command',
    name: 'Quick Command',
    category: 'UTILITY',
    on: 'both',
    icon: '⏎',
    desktop: '3x1',
    mobile: '2x1',
    min: '1x1',
    reads: ['activeTask'],
    submits: true,
    config: [
      text('label', 'Button', 'Run', 24),
      text('text', 'Says', '', 400),
      bool('confirm', 'Ask me first', true),
    ],
    description: 'One button that says one thing to Kyv. It is submitted exactly as if you typed it.',
  }),
  entry({
    type: 'util.shortcuts',
    name: 'Favourites',
    category: 'UTILITY',
    on: 'both',
    icon: '★',
    desktop: '4x2',
    mobile: '4x2',
    min: '2x1',
    submits: true,
    config: [
      text('title', 'Title', 'Favourites', 24),
      text('lines', 'One per line', '', 1200, {
        multiline: true,
        help:
          'Each line becomes a button. Nothing runs until you press one, and every ' + 'gate still applies.',
      }),
      bool('confirm', 'Ask me first', true),
    ],
    description: 'A row of saved lines. Each one is submitted the same way typed input is.',
  }),
  entry({
    type: 'util.spacer',
    name: 'Spacer',
    category: 'UTILITY',
    on: 'both',
    icon: '⬚',
    desktop: '2x2',
    mobile: '1x1',
    min: '1x1',
    config: [bool('showOutline', 'Outline it in edit mode only', true), text('label', 'Label', '', 24)],
    description: 'Deliberate empty space. Holds a gap open so a layout stays the shape you made it.',
  }),
]);

const PLACEHOLDER = {
  type: PLACEHOLDER_TYPE,
  name: 'Widget unavailable',
  description:
    'This layout references a widget this build does not provide. Its place is ' + 'held so nothing is lost.',
  icon: '?',
  category: 'UTILITY',
  defaultSize: { desktop: { w: 3, h: 2 }, mobile: { w: 2, h: 2 } },
  minSize: { w: 1, h: 1 },
  config: [],
  reads: [],
};

// Registry

function offeredOn(definition, profile) {
  return !profile || !Array.isArray(definition.platforms) || definition.platforms.includes(profile);
}

export function createRegistry() {
  const byType = new Map();

  function register(definition) {
    if (!isObject(definition) || !nonBlank(definition.type)) {
      throw new Error('a widget definition must have a type');
    }
    const type = definition.type;
    if (type === PLACEHOLDER_TYPE) throw new Error('kyv.unavailable is reserved');
    if (byType.has(type)) throw new Error('widget type "' + type + '" is already registered');
    const reads = Array.isArray(definition.reads) ? definition.reads : [];
    for (const read of reads) {
      if (!WIDGET_READS.includes(read)) {
        throw new Error('widget "' + type + '" declares an unknown read: ' + read);
      }
    }
    const config = Array.isArray(definition.config) ? definition.config : [];
    const keys = new Set();
    for (const field of config) {
      const key = isObject(field) ? field.key : undefined;
      if (keys.has(key)) {
        throw new Error('widget "' + type + '" declares the setting "' + key + '" twice');
      }
      keys.add(key);
    }
    const stored = deepFreeze(
      Object.assign(copyJson(definition), {
        config: copyJson(config),
        reads: reads.slice(),
      }),
    );
    byType.set(type, stored);
    return stored;
  }

  const get = (type) => byType.get(type) || null;
  const resolve = (type) => byType.get(type) || PLACEHOLDER;

  function list(profile) {
    return [...byType.values()]
      .filter((d) => offeredOn(d, profile))
      .sort((a, b) => textOrder(a.type, b.type));
  }

  const byCategory = (category, profile) => list(profile).filter((d) => d.category === category);

  function categories(profile) {
    return [...new Set(list(profile).map((d) => d.category))].sort(textOrder);
  }

  function search(query, profile) {
    const q = typeof query === 'string' ? query.trim().toLowerCase() : '';
    if (q === '') return list(profile);
    return list(profile).filter((d) =>
      [d.type, d.name, d.description, d.category].some(
        (v) => typeof v === 'string' && v.toLowerCase().includes(q),
      ),
    );
  }

  return Object.freeze({ register, get, resolve, list, byCategory, categories, search });
}

export function createDefaultRegistry() {
  const registry = createRegistry();
  for (const definition of FIRST_PARTY_WIDGETS) registry.register(definition);
  return registry;
}

// The registry used where a caller names none.
let sharedRegistry = null;
export function registryOr(registry) {
  if (registry) return registry;
  if (!sharedRegistry) sharedRegistry = createDefaultRegistry();
  return sharedRegistry;
}

// Configuration

function configFields(definition) {
  return isObject(definition) && Array.isArray(definition.config) ? definition.config : [];
}

export function defaultConfigFor(definition) {
  const config = {};
  for (const field of configFields(definition)) config[field.key] = copyJson(field.default);
  return config;
}

const CONFIG_COLOR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i;

function coerceField(field, raw) {
  const has = hasOwn(raw, field.key);
  const v = has ? raw[field.key] : undefined;
  switch (field.kind) {
    case 'boolean':
      return typeof v === 'boolean' ? v : field.default;
    case 'number': {
      if (!isFiniteNumber(v)) return field.default;
      const lo = isFiniteNumber(field.min) ? field.min : -Infinity;
      const hi = isFiniteNumber(field.max) ? field.max : Infinity;
      return clamp(v, lo, hi);
    }
    case 'text':
      if (typeof v !== 'string') return field.default;
      return isFiniteNumber(field.maxLength) ? cutChars(v, field.maxLength) : v;
    case 'select':
      return Array.isArray(field.options) && field.options.some((o) => o.value === v) ? v : field.default;
    case 'color':
      return typeof v === 'string' && CONFIG_COLOR.test(v) ? v : field.default;
    default:
      return field.default;
  }
}

export function coerceConfig(definition, raw) {
  const source = isObject(raw) ? raw : {};
  const config = {};
  for (const field of configFields(definition)) {
    config[field.key] = copyJson(coerceField(field, source));
  }
  return config;
}

export function selectReads(definition, channels) {
  const selected = {};
  if (!isObject(definition) || !Array.isArray(definition.reads) || !isObject(channels)) {
    return selected;
  }
  for (const read of definition.reads) {
    if (WIDGET_READS.includes(read) && hasOwn(channels, read)) selected[read] = channels[read];
  }
  return selected;
}

// A value holder whose first subscriber starts `wire` (which may return a
// stop function) and whose last unsubscribe stops it. The setter handed
// to `wire` works only while that wiring is live.
export function createSource(initial, wire) {
  let value = initial;
  const listeners = new Set(); // holders, so one function may subscribe twice
  let stop = null;
  let wiring = 0; // which start the live setter belongs to
  let live = false;

  function set(next) {
    if (Object.is(next, value)) return;
    value = next;
    for (const holder of [...listeners]) {
      try {
        holder.listener(value);
      } catch {
        // One listener's failure is not the source's.
      }
    }
  }

  function subscribe(listener) {
    const holder = { listener };
    listeners.add(holder);
    if (listeners.size === 1 && typeof wire === 'function') {
      const mine = ++wiring;
      live = true;
      const setter = (next) => {
        if (live && wiring === mine) set(next);
      };
      try {
        const result = wire(setter);
        stop = typeof result === 'function' ? result : null;
      } catch {
        stop = null;
      }
    }
    let subscribed = true;
    return function unsubscribe() {
      if (!subscribed) return;
      subscribed = false;
      listeners.delete(holder);
      if (listeners.size > 0) return;
      live = false;
      const halt = stop;
      stop = null;
      if (halt) {
        try {
          halt();
        } catch {
          // Stopping is best effort.
        }
      }
    };
  }

  return Object.freeze({ get: () => value, set, subscribe });
}
