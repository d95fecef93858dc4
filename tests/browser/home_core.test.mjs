// The phone page's environment core, imported as the page imports it.
// Covers the registry, configuration, grid arithmetic, the validator and its
// repair texts, the portable file, the undoable store and the theme
// resolver.
//
// Run by ctest: node home_core.test.mjs (the arguments ctest adds are unused).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as K from '../../src/remote/assets/home_core.mjs';

// Compare values as JSON data (frozen documents and their copies alike).
const plain = (value) => JSON.parse(JSON.stringify(value));
const same = (actual, expected, message) => assert.deepEqual(plain(actual), expected, message);

// What the page and the desktop may use of the core, and nothing more.
const PUBLIC_NAMES = [
  'ENV_SCHEMA_VERSION',
  'ENV_CORE_BUILD',
  'PROFILES',
  'LIMITS',
  'MIN_PAGE_ROWS',
  'HISTORY_LIMIT',
  'MAX_IMPORT_BYTES',
  'PORTABLE_FORMAT',
  'PLACEHOLDER_TYPE',
  'BACKGROUND_FITS',
  'BACKGROUND_POSITIONS',
  'WIDGET_CATEGORIES',
  'WIDGET_READS',
  'FIRST_PARTY_WIDGETS',
  'THEME_PRESETS',
  'THEME_TOKENS',
  'DENSITIES',
  'FONT_STACKS',
  'createRegistry',
  'createDefaultRegistry',
  'defaultConfigFor',
  'coerceConfig',
  'normalizeRect',
  'overlaps',
  'resolveCollisions',
  'placeAt',
  'firstFreeSlot',
  'compactVertical',
  'gridHeight',
  'cellMetrics',
  'dragToRect',
  'resizeToRect',
  'nudge',
  'pageLayout',
  'widgetsOnPage',
  'pageById',
  'effectiveBackground',
  'isThemeColor',
  'isLocalImage',
  'sanitizeBackground',
  'sanitizeTheme',
  'sanitizeEnvironment',
  'defaultEnvironment',
  'defaultTheme',
  'exportEnvironment',
  'serializeEnvironment',
  'parseEnvironment',
  'createEnvStore',
  'createSource',
  'selectReads',
  'resolveTheme',
  'mix',
  'alpha',
];
const registry = K.createDefaultRegistry();
const rect = (x, y, w, h) => ({ x, y, w, h });
const item = (id, x, y, w, h, floating = false) => ({ id, rect: rect(x, y, w, h), floating });
const rectsById = (items) => Object.fromEntries(items.map((i) => [i.id, plain(i.rect)]));

// A store whose ids are w1, w2, ... so its documents can be compared exactly.
function storeWith(initial) {
  let n = 0;
  return K.createEnvStore({ registry, initial, newId: () => `w${++n}` });
}

test('the core exports its public names and nothing else', () => {
  same(Object.keys(K).sort(), [...PUBLIC_NAMES].sort());
  assert.throws(() => {
    K.LIMITS.pages = 1;
  }, TypeError);
  assert.throws(() => {
    K.THEME_PRESETS[0].colors['--c-void'] = '#fff';
  }, TypeError);
  assert.equal(K.ENV_SCHEMA_VERSION, 1);
  assert.equal(K.ENV_CORE_BUILD, '1');
  same(plain(K.LIMITS), {
    pageNameMax: 48,
    pages: 32,
    widgets: 500,
    columnsDesktopMax: 24,
    columnsMobileMax: 8,
    imageBytes: 6000000,
    blurMax: 64,
  });
  assert.equal(K.HISTORY_LIMIT, 50);
  assert.equal(K.MAX_IMPORT_BYTES, 24000000);
  assert.equal(K.MAX_ROWS, undefined);
});

test('the default registry offers the catalogue per profile, sorted by type', () => {
  assert.equal(registry.list().length, 23);
  const mobile = registry.list('mobile').map((d) => d.type);
  assert.equal(mobile.length, 14);
  same(mobile, [...mobile].sort());
  for (const desktopOnly of ['kyv.briefing', 'kyv.readiness', 'kyv.reminders', 'kyv.recall', 'kyv.remote']) {
    assert.ok(!mobile.includes(desktopOnly), desktopOnly);
    assert.ok(
      registry.list('desktop').some((d) => d.type === desktopOnly),
      desktopOnly,
    );
  }
  same(plain(registry.categories('mobile')), [
    'INFORMATION',
    'KYV',
    'PERSONAL',
    'SYSTEM',
    'TASKS',
    'UTILITY',
  ]);
  same(
    registry.byCategory('INFORMATION', 'mobile').map((d) => d.type),
    ['util.clock', 'util.date'],
  );

  // Search: trimmed and lower-cased, over type, name, description and category.
  same(
    registry.search('  CLOCK ', 'mobile').map((d) => d.type),
    ['util.clock'],
  );
  same(
    registry.search('personal').map((d) => d.type),
    ['kyv.studio', 'util.notes'],
  );
  same(
    registry.search('gate', 'mobile').map((d) => d.type),
    ['kyv.approvals'],
  );
  assert.equal(registry.search('   ', 'mobile').length, 14);
  same(registry.search('nothing like this'), []);

  const shortcuts = registry.get('util.shortcuts');
  assert.equal(shortcuts.name, 'Favourites');
  assert.equal(shortcuts.canSubmit, true);
  assert.equal(
    shortcuts.config[1].help,
    'Each line becomes a button. Nothing runs until you press one, and every gate still applies.',
  );
  same(plain(registry.get('util.clock').sizes.map((s) => `${s.label} ${s.w}x${s.h}`)), [
    'Tiny 1x1',
    'Small 2x2',
    'Medium 4x3',
    'Huge 6x5',
  ]);
});

test('an unknown type resolves to the placeholder; register refuses with its texts', () => {
  assert.equal(registry.get('acme.radar'), null);
  const placeholder = registry.resolve('acme.radar');
  assert.equal(placeholder.type, 'kyv.unavailable');
  assert.equal(placeholder.name, 'Widget unavailable');
  assert.equal(
    placeholder.description,
    'This layout references a widget this build does not provide. Its place is held so nothing is lost.',
  );
  same(plain(placeholder.defaultSize), { desktop: { w: 3, h: 2 }, mobile: { w: 2, h: 2 } });

  const fresh = K.createRegistry();
  fresh.register({ type: 'acme.one', reads: ['clock'] });
  const cases = [
    [{}, 'a widget definition must have a type'],
    [{ type: '  ' }, 'a widget definition must have a type'],
    [{ type: 'kyv.unavailable' }, 'kyv.unavailable is reserved'],
    [{ type: 'acme.one' }, 'widget type "acme.one" is already registered'],
    [
      { type: 'acme.two', reads: ['clock', 'weather'] },
      'widget "acme.two" declares an unknown read: weather',
    ],
    [
      { type: 'acme.three', config: [{ key: 'a' }, { key: 'a' }] },
      'widget "acme.three" declares the setting "a" twice',
    ],
  ];
  for (const [definition, message] of cases) {
    assert.throws(
      () => fresh.register(definition),
      (e) => e.message === message,
      message,
    );
  }
  same(
    fresh.list().map((d) => d.type),
    ['acme.one'],
  );
});

test('configuration: defaults, coercion and the channels a widget reads', () => {
  const tasks = registry.get('kyv.tasks');
  same(plain(K.defaultConfigFor(tasks)), { limit: 20, filter: 'all', sort: 'newest', showTime: true });
  const cases = [
    [{ limit: 900 }, { limit: 200 }],
    [{ limit: -3 }, { limit: 1 }],
    [{ limit: '15' }, { limit: 20 }],
    [{ limit: Infinity }, { limit: 20 }],
    [{ filter: 'refused' }, { filter: 'refused' }],
    [{ filter: 'everything' }, { filter: 'all' }],
    [{ showTime: 'no' }, { showTime: true }],
    [{ showTime: false, extra: 1 }, { showTime: false }],
  ];
  for (const [raw, expected] of cases) {
    same(
      plain(K.coerceConfig(tasks, raw)),
      { ...plain(K.defaultConfigFor(tasks)), ...expected },
      JSON.stringify(raw),
    );
  }
  same(plain(K.coerceConfig(tasks, 'junk')), plain(K.defaultConfigFor(tasks)));
  const notes = registry.get('util.notes');
  assert.equal(K.coerceConfig(notes, { title: 'x'.repeat(41) }).title, 'x'.repeat(40));
  // Characters, not UTF-16 units: forty astral characters fit in forty.
  assert.equal(K.coerceConfig(notes, { title: '😀'.repeat(41) }).title, '😀'.repeat(40));
  const colour = { config: [{ key: 'c', kind: 'color', default: '#000' }] };
  same(
    ['#abc', '#a0b1c2', '#abcd', 'red', 3].map((c) => K.coerceConfig(colour, { c }).c),
    ['#abc', '#a0b1c2', '#000', '#000', '#000'],
  );

  const channels = { clock: 1, tasks: [], session: { turns: 0 }, weather: 'sunny' };
  same(plain(K.selectReads(registry.get('kyv.activity'), channels)), { clock: 1, tasks: [] });
  same(plain(K.selectReads({ reads: ['weather', 'session'] }, channels)), { session: { turns: 0 } });
  same(plain(K.selectReads(registry.get('kyv.console'), channels)), {});
});

test('a source wires on its first subscriber and unwires on its last', () => {
  const events = [];
  let pushFromWire;
  const src = K.createSource(1, (set) => {
    events.push('start');
    pushFromWire = set;
    return () => events.push('stop');
  });
  const seen = [];
  const first = src.subscribe(() => {
    throw new Error('a bad listener');
  });
  const second = src.subscribe((v) => seen.push(v));
  pushFromWire(2);
  pushFromWire(2);
  src.set(3);
  first();
  first();
  second();
  pushFromWire(4);
  same(events, ['start', 'stop']);
  same(seen, [2, 3]);
  assert.equal(src.get(), 3);
  src.subscribe(() => {});
  same(events, ['start', 'stop', 'start']);
});

test('rects are normalized to the columns and the size limits', () => {
  const cases = [
    [[rect(3, 0, 2, 1), 4], rect(2, 0, 2, 1)],
    [[rect(0, 0, 9, 1), 4], rect(0, 0, 4, 1)],
    [[rect(-2, 700, 1.6, 0), 4], rect(0, 512, 2, 1)],
    [[{}, 4], rect(0, 0, 1, 1)],
    [[{ x: '2', y: null, w: 'wide', h: 3 }, 4], rect(2, 0, 1, 3)],
    [[rect(0, 0, 1, 1), 4, { w: 3, h: 2 }], rect(0, 0, 3, 2)],
    [[rect(0, 0, 6, 9), 12, { w: 2, h: 2 }, { w: 4, h: 4 }], rect(0, 0, 4, 4)],
    [[rect(0, 0, 1, 1), 0, { w: 5 }], rect(0, 0, 1, 1)],
  ];
  for (const [args, expected] of cases) {
    same(plain(K.normalizeRect(...args)), expected, JSON.stringify(args));
  }
});

test('collisions: the moved widget stays, the others give way downwards in settle order', () => {
  const items = [
    item('a', 0, 0, 2, 2),
    item('b', 0, 2, 2, 2),
    item('c', 0, 4, 4, 1),
    item('f', 0, 0, 4, 4, true),
  ];
  const moved = K.placeAt(items, 'c', rect(0, 1, 2, 2), 4);
  same(rectsById(moved), {
    c: rect(0, 1, 2, 2), // the anchor keeps its place
    a: rect(0, 3, 2, 2), // pushed straight down below c
    b: rect(0, 5, 2, 2), // then below a
    f: rect(0, 0, 4, 4), // floating: no part in collisions
  });
  same(plain(moved.map((i) => i.id)), ['a', 'b', 'c', 'f']);
  same(rectsById(K.placeAt(items, 'zz', rect(0, 0, 1, 1), 4)), rectsById(items));
  // Within the moved widget's limits.
  same(
    plain(K.placeAt([item('a', 0, 0, 2, 2)], 'a', rect(0, 0, 1, 1), 4, { w: 2, h: 2 })[0].rect),
    rect(0, 0, 2, 2),
  );

  // A rect may go down to row 512, but one that would have to pass it stays
  // where it is.
  const tall = [item('wall', 0, 0, 1, 512), item('x', 0, 0, 1, 4)];
  same(rectsById(K.resolveCollisions(tall, 4)), { wall: rect(0, 0, 1, 512), x: rect(0, 512, 1, 4) });
  const taller = [item('wall', 0, 10, 1, 510), item('x', 0, 12, 1, 4)];
  same(rectsById(K.resolveCollisions(taller, 4)), { wall: rect(0, 10, 1, 510), x: rect(0, 12, 1, 4) });
  // Placed rects may already have moved below it: it jumps again, as often
  // as it takes.
  const stack = [item('a', 0, 0, 1, 2), item('b', 0, 0, 1, 1), item('z', 0, 1, 1, 1)];
  same(rectsById(K.resolveCollisions(stack, 4)), {
    a: rect(0, 0, 1, 2),
    b: rect(0, 2, 1, 1),
    z: rect(0, 3, 1, 1),
  });
});

test('free slots, compaction and the grid height', () => {
  same(plain(K.firstFreeSlot([], { w: 2, h: 2 }, 4)), rect(0, 0, 2, 2));
  same(plain(K.firstFreeSlot([item('a', 0, 0, 4, 2)], { w: 2, h: 2 }, 4)), rect(0, 2, 2, 2));
  same(plain(K.firstFreeSlot([item('a', 0, 0, 2, 2)], { w: 2, h: 2 }, 4)), rect(2, 0, 2, 2));
  // A hole too short for the size is skipped; floating rects do not occupy.
  const holes = [item('a', 0, 0, 4, 1), item('b', 0, 2, 4, 2), item('f', 0, 4, 4, 9, true)];
  same(plain(K.firstFreeSlot(holes, { w: 1, h: 2 }, 4)), rect(0, 4, 1, 2));
  same(plain(K.firstFreeSlot(holes, { w: 9, h: 1 }, 4)), rect(0, 1, 4, 1));

  const loose = [
    item('a', 0, 3, 2, 2),
    item('b', 2, 6, 2, 1),
    item('c', 0, 9, 4, 1),
    item('f', 3, 8, 1, 1, true),
  ];
  same(rectsById(K.compactVertical(loose, 4)), {
    a: rect(0, 0, 2, 2),
    b: rect(2, 0, 2, 1),
    c: rect(0, 2, 4, 1),
    f: rect(3, 8, 1, 1),
  });
  assert.equal(K.gridHeight([]), 6);
  assert.equal(K.gridHeight([item('a', 0, 5, 1, 4)]), 9);
  assert.equal(K.gridHeight([item('a', 0, 0, 1, 1)], 2), 2);
});

test('pointer deltas become cells; nudges stay on the grid', () => {
  const metrics = K.cellMetrics(352, 4, 8, 76);
  same(plain(metrics), { cellW: 82, cellH: 76, gap: 8, columns: 4 });
  same(plain(K.cellMetrics(10, 4, -5, 0)), { cellW: 2.5, cellH: 1, gap: 0, columns: 4 });
  const start = rect(1, 1, 2, 2);
  same(plain(K.dragToRect(start, 135, -84, metrics)), rect(3, 0, 2, 2));
  same(plain(K.dragToRect(start, -500, 84, metrics)), rect(0, 2, 2, 2));
  same(plain(K.resizeToRect(start, 90, 84, metrics, 'se')), rect(1, 1, 3, 3));
  same(plain(K.resizeToRect(start, -900, 84, metrics, 'e')), rect(1, 1, 1, 2));
  same(plain(K.resizeToRect(start, 90, 84, metrics, 'n')), start);
  const nudges = [
    ['left', 'move', rect(0, 1, 2, 2)],
    ['up', 'move', rect(1, 0, 2, 2)],
    ['down', 'move', rect(1, 2, 2, 2)],
    ['right', 'resize', rect(1, 1, 3, 2)],
    ['up', 'resize', rect(1, 1, 2, 1)],
  ];
  for (const [direction, mode, expected] of nudges) {
    same(plain(K.nudge(start, direction, mode)), expected, `${mode} ${direction}`);
  }
  same(plain(K.nudge(rect(0, 0, 1, 1), 'left', 'move')), rect(0, 0, 1, 1));
  same(plain(K.nudge(rect(0, 0, 1, 1), 'left', 'resize')), rect(0, 0, 1, 1));
});

test('a page layout places pinned visitors in free slots and orders by zIndex, then id', () => {
  const env = K.defaultEnvironment();
  const clock = env.widgets.find((w) => w.id === 'w-sys-clock');
  clock.pinned = true;
  clock.zIndex = -1;
  const layout = K.pageLayout(env, 'page-home', 'mobile');
  assert.equal(layout.length, 10);
  assert.equal(layout[0].widget.id, 'w-sys-clock');
  assert.equal(layout[0].visiting, true);
  same(plain(layout[0].rect), rect(0, 28, 4, 3)); // below the HOME page's last mobile widget
  same(
    layout.slice(1).map((e) => e.widget.id),
    [
      'w-home-briefing',
      'w-home-console',
      'w-home-quick',
      'w-home-readiness',
      'w-home-recall',
      'w-home-reminders',
      'w-home-remote',
      'w-home-status',
      'w-home-tasks',
    ],
  );
  assert.equal(K.pageLayout(env, 'page-gone', 'mobile'), null);
  assert.equal(K.widgetsOnPage(env, 'page-home').length, 10);
  assert.equal(K.pageById(env, 'page-system').name, 'SYSTEM');

  env.background = { kind: 'solid', color: '#101010' };
  env.pages[1].background = { kind: 'gradient', from: '#000', to: '#fff', angle: 90 };
  same(plain(K.effectiveBackground(env, 'page-home')), env.background);
  same(plain(K.effectiveBackground(env, 'page-system')), env.pages[1].background);
  same(plain(K.effectiveBackground(env, 'page-gone')), env.background);
});

test('the default environment validates unchanged', () => {
  const env = K.defaultEnvironment();
  const result = K.sanitizeEnvironment(env, registry);
  same(plain(result.repairs), []);
  assert.equal(result.fellBack, false);
  same(plain(result.environment), plain(env));
  same(
    env.pages.map((p) => [p.id, p.name]),
    [
      ['page-home', 'HOME'],
      ['page-system', 'SYSTEM'],
    ],
  );
  assert.equal(env.widgets.length, 14);
  const quick = env.widgets.find((w) => w.id === 'w-home-quick');
  same(plain(quick.config), {
    title: 'Ask Kyv',
    lines: 'What can you do?\nWhat are you working on?',
    confirm: true,
  });
  same(plain(quick.layout), { desktop: rect(0, 10, 4, 2), mobile: rect(0, 11, 4, 2) });
});

test('a document the validator cannot use restores the default with one repair', () => {
  const newer =
    'The stored environment was written by a newer build (schema 2; this build reads 1). ' +
    'A default environment was restored rather than guessing at a format this build does not know.';
  const cases = [
    [null, 'The stored environment was unreadable. A default environment was restored.'],
    [[], 'The stored environment was unreadable. A default environment was restored.'],
    [{ widgets: [] }, 'The stored environment had no page list. A default environment was restored.'],
    [{ schemaVersion: 2, pages: [{ id: 'p' }] }, newer],
  ];
  const fallback = plain(K.defaultEnvironment());
  for (const [raw, reason] of cases) {
    const result = K.sanitizeEnvironment(raw, registry);
    assert.equal(result.fellBack, true);
    same(plain(result.repairs), [reason]);
    same(plain(result.environment), fallback);
  }
});

test('the validator repairs pages, widgets and the active page, reporting each repair', () => {
  const widget = (id, pageId, extra = {}) => ({ id, type: 'util.clock', pageId, ...extra });
  const raw = {
    pages: [
      { id: 'a', name: '  \u0007Main\u007f ', columns: { desktop: 30, mobile: 0 } },
      { id: 'a', name: 'Second a' },
      { id: '  ' },
      'junk',
      { id: 'b', name: '\u0001\u0002', locked: 'yes', background: { kind: 'solid', color: 'tomato' } },
      { id: 'c', name: 'x'.repeat(60) },
    ],
    widgets: [
      widget('w1', 'a', {
        layout: { mobile: rect(0, 0, 2, 2) },
        zIndex: 400,
        hidden: 1,
        config: { hour24: true, junk: 1 },
      }),
      widget('w2', 'gone'),
      widget('w1', 'b'),
      widget('w3', 'b', { appearance: { accent: ' #fff ', opacity: 3, bare: 'no' } }),
      { id: 'w4', type: 'util.clock' },
      { id: 'w5', pageId: 'a' },
    ],
    activePageId: 'nowhere',
  };
  const { environment: env, repairs, fellBack } = K.sanitizeEnvironment(raw, registry);
  assert.equal(fellBack, false);
  same(plain(repairs), [
    'Duplicate page id "a" — the later page was dropped.',
    'Widget "w2" referenced a page that no longer exists and was dropped.',
    'Duplicate widget id "w1" — the later widget was dropped.',
    'The active page no longer exists. "Main" is now active.',
  ]);
  same(plain(env.pages), [
    {
      id: 'a',
      name: 'Main',
      columns: { desktop: 24, mobile: 1 },
      background: { kind: 'inherit' },
      locked: false,
    },
    {
      id: 'b',
      name: 'PAGE 2',
      columns: { desktop: 12, mobile: 4 },
      background: { kind: 'none' },
      locked: false,
    },
    {
      id: 'c',
      name: 'x'.repeat(48),
      columns: { desktop: 12, mobile: 4 },
      background: { kind: 'inherit' },
      locked: false,
    },
  ]);
  assert.equal(env.activePageId, 'a');
  same(
    env.widgets.map((w) => w.id),
    ['w1', 'w3'],
  );
  const [w1, w3] = env.widgets;
  // The missing desktop rect takes the default size; the mobile one is
  // clamped to the page's single column.
  same(plain(w1.layout), { desktop: rect(0, 0, 3, 2), mobile: rect(0, 0, 1, 2) });
  assert.equal(w1.zIndex, 99);
  assert.equal(w1.hidden, false);
  same(plain(w1.config), { hour24: true, seconds: false, showDate: true, face: 'mono' });
  same(plain(w3.appearance), { accent: '#fff', opacity: 1 });
});

test('no usable page gives a HOME page; over 500 widgets keep the first 500', () => {
  const none = K.sanitizeEnvironment({ pages: [{ name: 'no id' }], activePageId: 'x' }, registry);
  same(plain(none.repairs), [
    'The environment had no usable pages. A HOME page was created.',
    'The active page no longer exists. "HOME" is now active.',
  ]);
  same(plain(none.environment.pages), [
    {
      id: 'page-home',
      name: 'HOME',
      columns: { desktop: 12, mobile: 4 },
      background: { kind: 'inherit' },
      locked: false,
    },
  ]);

  const pages = Array.from({ length: 40 }, (_, i) => ({ id: `p${i}` }));
  const widgets = Array.from({ length: 501 }, (_, i) => ({ id: `w${i}`, type: 'util.spacer', pageId: 'p0' }));
  const many = K.sanitizeEnvironment({ pages, widgets, activePageId: 'p0' }, registry);
  same(plain(many.repairs), ['Too many widgets (501). Only the first 500 were kept.']);
  assert.equal(many.environment.pages.length, 32);
  assert.equal(many.environment.widgets.length, 500);
  assert.equal(many.environment.widgets.at(-1).id, 'w499');
  // Stacked at the origin, they settle into a column without overlaps.
  const mobile = many.environment.widgets.map((w) => w.layout.mobile);
  for (let i = 0; i < mobile.length; i++) {
    for (let j = i + 1; j < mobile.length; j++) assert.ok(!K.overlaps(mobile[i], mobile[j]), `${i} ${j}`);
  }
});

test('a widget of an unknown type keeps its settings and its place', () => {
  const stored = {
    id: 'w-radar',
    type: 'acme.radar',
    pageId: 'page-home',
    layout: { desktop: rect(2, 40, 3, 3), mobile: rect(1, 40, 2, 1) },
    config: { range: 12, nested: { deep: [1, 2] } },
  };
  const env = K.defaultEnvironment();
  env.widgets.push(stored);
  const result = K.sanitizeEnvironment(env, registry);
  same(plain(result.repairs), []);
  const radar = result.environment.widgets.find((w) => w.id === 'w-radar');
  same(plain(radar.config), stored.config);
  same(plain(radar.layout), stored.layout);
  assert.equal(registry.resolve(radar.type).type, 'kyv.unavailable');
  // Without a stored layout it takes 2x2 at the origin, then gives way.
  const bare = K.sanitizeEnvironment(
    { pages: [{ id: 'p' }], widgets: [{ id: 'x', type: 'acme.radar', pageId: 'p' }] },
    registry,
  );
  same(plain(bare.environment.widgets[0].layout), { desktop: rect(0, 0, 2, 2), mobile: rect(0, 0, 2, 2) });
});

test('backgrounds: only theme colours and local images survive', () => {
  const png = (length) => 'data:image/png;base64,' + 'A'.repeat(length - 'data:image/png;base64,'.length);
  const cases = [
    ['junk', { kind: 'none' }],
    [{ kind: 'inherit' }, { kind: 'inherit' }],
    [{ kind: 'video' }, { kind: 'none' }],
    [
      { kind: 'solid', color: ' rgba(1, 2, 3, .5) ' },
      { kind: 'solid', color: 'rgba(1, 2, 3, .5)' },
    ],
    [{ kind: 'solid', color: 'url(https://example.org/x.png)' }, { kind: 'none' }],
    [
      { kind: 'gradient', from: '#000', to: '#ffffff80' },
      { kind: 'gradient', from: '#000', to: '#ffffff80', angle: 180 },
    ],
    [
      { kind: 'gradient', from: '#000', to: '#fff', angle: 400.4 },
      { kind: 'gradient', from: '#000', to: '#fff', angle: 360 },
    ],
    [{ kind: 'gradient', from: '#000', to: 'blue' }, { kind: 'none' }],
    [
      { kind: 'image', data: png(100), fit: 'tile', position: 'left', blur: 70, overlay: -1 },
      { kind: 'image', data: png(100), fit: 'tile', position: 'left', blur: 64, overlay: 0 },
    ],
    [
      { kind: 'image', data: png(100), fit: 'stretch', position: 'middle', blur: 2.6, overlay: 0.4 },
      { kind: 'image', data: png(100), fit: 'cover', position: 'center', blur: 3, overlay: 0.4 },
    ],
    [{ kind: 'image', data: 'data:image/svg+xml;base64,PHN2Zz4=' }, { kind: 'none' }],
    [{ kind: 'image', data: 'data:image/png;base64,iVBOR w0=' }, { kind: 'none' }],
    [{ kind: 'image', data: 'data:image/png;base64,iVBORw===' }, { kind: 'none' }],
    [{ kind: 'image', data: 'https://example.org/wallpaper.png' }, { kind: 'none' }],
  ];
  for (const [raw, expected] of cases) {
    same(plain(K.sanitizeBackground(raw)), expected, JSON.stringify(raw).slice(0, 80));
  }
  assert.equal(K.sanitizeBackground({ kind: 'image', data: png(6000000) }).kind, 'image');
  assert.equal(K.sanitizeBackground({ kind: 'image', data: png(6000001) }).kind, 'none');
  // The environment's own background cannot inherit.
  const env = K.sanitizeEnvironment(
    { pages: [{ id: 'p' }], background: { kind: 'inherit' } },
    registry,
  ).environment;
  same(plain(env.background), { kind: 'none' });
});

test('theme colours and local images are recognised exactly', () => {
  const colours = {
    '#abc': true,
    '#ABCD': true,
    '#a0b1c2': true,
    '#a0b1c2d3': true,
    ' #fff ': true,
    'rgb(1,2,3)': true,
    'rgba( 255 , 0 , 0 , 0.125 )': true,
    'rgb(1, 2, 3, 1)': true,
    'rgba(1, 2, 3, .5)': true,
    '#ab': false,
    '#abcde': false,
    red: false,
    'rgb(1, 2)': false,
    'rgba(1, 2, 3, 0.1234)': false,
    'rgba(1, 2, 3, 2)': false,
    'rgb(1000, 2, 3)': false,
    '': false,
    'rgb(1, 2, 3); x': false,
  };
  for (const [value, expected] of Object.entries(colours))
    assert.equal(K.isThemeColor(value), expected, value);
  assert.equal(K.isThemeColor(7), false);
  for (const type of ['png', 'jpeg', 'jpg', 'gif', 'webp', 'avif', 'bmp']) {
    assert.equal(K.isLocalImage(`data:image/${type};base64,AAAA`), true, type);
  }
  assert.equal(K.isLocalImage('data:image/tiff;base64,AAAA'), false);
  assert.equal(K.isLocalImage('data:image/png,AAAA'), false);
});

test('the portable file: written in member order, read back, refused with its reasons', () => {
  const env = K.defaultEnvironment();
  const text = K.serializeEnvironment(env, '  My phone  ');
  assert.ok(
    text.startsWith(
      '{\n  "format": "kyv.environment",\n  "schemaVersion": 1,\n  "label": "My phone",\n  "pages": [\n',
    ),
  );
  same(Object.keys(JSON.parse(text)), [
    'format',
    'schemaVersion',
    'label',
    'pages',
    'widgets',
    'activePageId',
    'theme',
    'background',
  ]);
  assert.equal(JSON.parse(K.serializeEnvironment(env, ' ')).label, undefined);
  assert.equal(K.exportEnvironment(env, 'é'.repeat(130)).label, 'é'.repeat(120));

  const parsed = K.parseEnvironment(text, registry);
  assert.equal(parsed.ok, true);
  same(plain(parsed.repairs), []);
  same(plain(parsed.environment), plain(env));

  const portable = (extra) =>
    JSON.stringify({ format: 'kyv.environment', schemaVersion: 1, pages: [{ id: 'p' }], ...extra });
  const cases = [
    [42, 'That file could not be read.'],
    [' '.repeat(24000001), 'That file is too large to be a layout (24000001 characters).'],
    ['{"format":', 'That file is not valid JSON.'],
    ['[1]', 'That file is not a Kyv environment.'],
    [JSON.stringify({ pages: [] }), 'That file is not a Kyv environment — it has no environment marker.'],
    [
      portable({ schemaVersion: 2 }),
      'That layout was written by a newer build of Kyv (schema 2; this build reads 1). ' +
        'Importing it would silently drop whatever this build cannot represent.',
    ],
    [
      portable({ pages: 'none' }),
      'The stored environment had no page list. A default environment was restored.',
    ],
  ];
  for (const [input, reason] of cases) {
    same(plain(K.parseEnvironment(input, registry)), { ok: false, reason }, reason);
  }
  const repaired = K.parseEnvironment(portable({ activePageId: 'q' }), registry);
  assert.equal(repaired.ok, true);
  same(plain(repaired.repairs), ['The active page no longer exists. "PAGE 1" is now active.']);
});

test('store actions carry their undo labels', () => {
  const store = storeWith();
  const steps = [
    [{ kind: 'addPage', name: '  Work  ' }, 'add page Work'],
    [{ kind: 'addPage' }, 'add page PAGE 4'],
    [{ kind: 'renamePage', pageId: 'w2', name: 'Play' }, 'rename page to Play'],
    [{ kind: 'duplicatePage', pageId: 'page-system' }, 'duplicate page SYSTEM'],
    [{ kind: 'reorderPage', pageId: 'w2', toIndex: 0.4 }, 'reorder page Play'],
    [{ kind: 'deletePage', pageId: 'w1' }, 'delete page Work'],
    [
      { kind: 'setPageBackground', pageId: 'w2', background: { kind: 'solid', color: '#123' } },
      'change page background',
    ],
    [{ kind: 'setPageColumns', pageId: 'w2', profile: 'mobile', columns: 2.6 }, 'set mobile columns to 3'],
    [{ kind: 'setPageLocked', pageId: 'w2', locked: true }, 'lock page Play'],
    [{ kind: 'setPageLocked', pageId: 'w2', locked: false }, 'unlock page Play'],
    [{ kind: 'addWidget', type: 'util.notes' }, 'add Notes'],
    [{ kind: 'duplicateWidget', widgetId: 'w-home-status' }, 'duplicate Kyv Status'],
    [
      { kind: 'moveWidget', widgetId: 'w-home-status', profile: 'mobile', rect: rect(0, 0, 4, 2) },
      'move Kyv Status',
    ],
    [{ kind: 'moveWidgetToPage', widgetId: 'w-home-status', pageId: 'w2' }, 'move Kyv Status to Play'],
    [{ kind: 'setWidgetFlag', widgetId: 'w-home-tasks', flag: 'hidden', value: true }, 'hidden Task History'],
    [
      { kind: 'setWidgetFlag', widgetId: 'w-home-tasks', flag: 'pinned', value: false },
      'unpinned Task History',
    ],
    [{ kind: 'setWidgetConfig', widgetId: 'w-home-tasks', config: { limit: 5 } }, 'configure Task History'],
    [
      { kind: 'setWidgetAppearance', widgetId: 'w-home-tasks', appearance: { bare: true } },
      'restyle Task History',
    ],
    [{ kind: 'raiseWidget', widgetId: 'w-home-tasks', by: 2 }, 'reorder Task History'],
    [{ kind: 'tidyPage', pageId: 'page-home', profile: 'mobile' }, 'tidy HOME'],
    [{ kind: 'setTheme', theme: { preset: 'neon' } }, 'change theme'],
    [{ kind: 'setBackground', background: { kind: 'none' } }, 'change background'],
    [{ kind: 'replaceEnvironment', environment: K.defaultEnvironment() }, 'replace the environment'],
    [{ kind: 'resetEnvironment' }, 'reset the environment'],
  ];
  for (const [action, label] of steps) {
    same(plain(store.dispatch(action)), { ok: true }, action.kind);
    assert.equal(store.history().undo.at(-1), label, action.kind);
  }
  assert.equal(store.history().undo.length, steps.length);
});

test('store refusals give their reasons and change nothing', () => {
  const store = storeWith();
  store.dispatch({ kind: 'setWidgetFlag', widgetId: 'w-home-status', flag: 'locked', value: true });
  store.dispatch({ kind: 'setPageLocked', pageId: 'page-system', locked: true });
  store.dispatch({ kind: 'setTheme', theme: { preset: 'neon' } });
  store.undo();
  const lockedWidget = 'Kyv Status is locked. Unlock it first.';
  const lockedPage = '"SYSTEM" is locked. Unlock it first.';
  const cases = [
    [{ kind: 'renamePage', pageId: 'nope', name: 'x' }, 'That page does not exist.'],
    [{ kind: 'renamePage', pageId: 'page-home', name: ' \u0003 ' }, 'A page needs a name.'],
    [{ kind: 'deletePage', pageId: 'page-system' }, lockedPage],
    [{ kind: 'setPageColumns', pageId: 'page-system', profile: 'mobile', columns: 2 }, lockedPage],
    [{ kind: 'tidyPage', pageId: 'page-system', profile: 'mobile' }, lockedPage],
    [{ kind: 'addWidget', type: 'acme.x' }, 'There is no widget of type "acme.x".'],
    [{ kind: 'addWidget', type: 'util.clock', pageId: 'nope' }, 'That page does not exist.'],
    [{ kind: 'addWidget', type: 'util.clock', pageId: 'page-system' }, lockedPage],
    [{ kind: 'removeWidget', widgetId: 'nope' }, 'That widget is not on this environment.'],
    [{ kind: 'removeWidget', widgetId: 'w-home-status' }, lockedWidget],
    [{ kind: 'removeWidget', widgetId: 'w-sys-clock' }, lockedPage],
    [{ kind: 'duplicateWidget', widgetId: 'w-sys-clock' }, lockedPage],
    [
      { kind: 'moveWidget', widgetId: 'w-home-status', profile: 'mobile', rect: rect(0, 0, 1, 1) },
      lockedWidget,
    ],
    [{ kind: 'moveWidgetToPage', widgetId: 'w-home-tasks', pageId: 'page-system' }, lockedPage],
    [{ kind: 'moveWidgetToPage', widgetId: 'w-home-tasks', pageId: 'nope' }, 'That page does not exist.'],
    [
      { kind: 'moveWidgetToPage', widgetId: 'w-home-tasks', pageId: 'page-home' },
      'It is already on that page.',
    ],
    [{ kind: 'setWidgetFlag', widgetId: 'w-home-status', flag: 'hidden', value: true }, lockedWidget],
    [{ kind: 'setWidgetConfig', widgetId: 'w-sys-clock', config: {} }, lockedPage],
    [{ kind: 'setWidgetAppearance', widgetId: 'w-home-status', appearance: {} }, lockedWidget],
    [{ kind: 'raiseWidget', widgetId: 'w-sys-clock', by: 1 }, lockedPage],
    [
      { kind: 'replaceEnvironment', environment: { schemaVersion: 1 } },
      'The stored environment had no page list. A default environment was restored.',
    ],
    [{ kind: 'selectPage', pageId: 'nope' }, 'That page does not exist.'],
  ];
  const before = { state: store.getState(), history: plain(store.history()) };
  for (const [action, reason] of cases) {
    same(plain(store.dispatch(action)), { ok: false, reason }, JSON.stringify(action));
  }
  assert.equal(store.getState(), before.state);
  same(plain(store.history()), before.history);

  // Unlocking a locked widget is the one edit its lock allows.
  assert.equal(
    store.dispatch({ kind: 'setWidgetFlag', widgetId: 'w-home-status', flag: 'locked', value: false }).ok,
    true,
  );
  assert.equal(store.history().undo.at(-1), 'unlocked Kyv Status');
});

test('store limits: the last page, 32 pages, 500 widgets, configuring an unknown type', () => {
  const one = storeWith({ pages: [{ id: 'only', name: 'Only' }] });
  assert.equal(
    one.dispatch({ kind: 'deletePage', pageId: 'only' }).reason,
    'This is the last page. An environment always has at least one.',
  );
  for (let i = 1; i < 32; i++) assert.equal(one.dispatch({ kind: 'addPage' }).ok, true);
  assert.equal(one.getState().pages.at(-1).name, 'PAGE 32');
  for (const kind of ['addPage', 'duplicatePage']) {
    assert.equal(one.dispatch({ kind, pageId: 'only' }).reason, 'An environment may hold 32 pages.');
  }

  const widgets = Array.from({ length: 500 }, (_, i) => ({ id: `x${i}`, type: 'util.spacer', pageId: 'p' }));
  widgets[0].type = 'acme.radar';
  const full = storeWith({
    pages: [
      { id: 'p', name: 'P' },
      { id: 'q', name: 'Q' },
    ],
    widgets,
  });
  for (const action of [
    { kind: 'addWidget', type: 'util.clock' },
    { kind: 'duplicateWidget', widgetId: 'x1' },
    { kind: 'duplicatePage', pageId: 'p' },
  ]) {
    assert.equal(full.dispatch(action).reason, 'A layout may hold 500 widgets.', action.kind);
  }
  assert.equal(
    full.dispatch({ kind: 'setWidgetConfig', widgetId: 'x0', config: {} }).reason,
    'This build does not know how to configure that widget.',
  );
});

test('fifty-one actions keep fifty undo steps; undo and redo mirror each other', () => {
  const store = storeWith();
  const initial = store.getState();
  for (let i = 0; i < 51; i++) store.dispatch({ kind: 'raiseWidget', widgetId: 'w-home-tasks', by: 1 });
  assert.equal(store.history().undo.length, 50);
  while (store.canUndo()) store.undo();
  // The oldest step was dropped: fifty undos leave the first raise in place.
  assert.equal(store.getState().widgets.find((w) => w.id === 'w-home-tasks').zIndex, 1);
  assert.notEqual(store.getState(), initial);
  assert.equal(store.undo(), false);
  assert.equal(store.history().redo.length, 50);
  assert.equal(store.redo(), true);
  assert.equal(store.getState().widgets.find((w) => w.id === 'w-home-tasks').zIndex, 2);
  // A new edit clears what could be redone.
  store.dispatch({ kind: 'setTheme', theme: {} });
  assert.equal(store.canRedo(), false);
  assert.equal(store.redo(), false);
});

test('a drag coalesced under one key undoes in one step; selecting a page is not an undo step', () => {
  const store = storeWith();
  const initial = store.getState();
  const key = { coalesce: 'move:w-home-status:1' };
  for (const y of [1, 2, 3, 2, 1, 0]) {
    store.dispatch(
      { kind: 'moveWidget', widgetId: 'w-home-status', profile: 'mobile', rect: rect(0, y, 4, 2) },
      key,
    );
  }
  same(plain(store.getState().widgets.find((w) => w.id === 'w-home-status').layout.mobile), rect(0, 0, 4, 2));
  // The console gave way below it as the drag passed, and stays there.
  same(
    plain(store.getState().widgets.find((w) => w.id === 'w-home-console').layout.mobile),
    rect(0, 5, 4, 9),
  );
  same(plain(store.history()), { undo: ['move Kyv Status'], redo: [] });

  assert.equal(store.dispatch({ kind: 'selectPage', pageId: 'page-system' }).ok, true);
  assert.equal(store.getState().activePageId, 'page-system');
  same(plain(store.history()), { undo: ['move Kyv Status'], redo: [] });

  store.undo();
  same(plain(store.getState()), plain(initial));
  // A second gesture with another key is a step of its own.
  store.dispatch(
    { kind: 'moveWidget', widgetId: 'w-home-status', profile: 'mobile', rect: rect(0, 0, 4, 2) },
    key,
  );
  store.dispatch(
    { kind: 'moveWidget', widgetId: 'w-home-status', profile: 'mobile', rect: rect(0, 1, 4, 2) },
    { coalesce: 'move:w-home-status:2' },
  );
  assert.equal(store.history().undo.length, 2);
});

test('store effects: placement, settings, deletion, duplication and frozen states', () => {
  const store = storeWith();
  const told = [];
  const unsubscribe = store.subscribe((state) => told.push(state.activePageId));
  store.dispatch({ kind: 'addWidget', type: 'util.clock', pageId: 'page-system', rect: { w: 9, h: 1 } });
  const clock = store.getState().widgets.at(-1);
  same(plain(clock), {
    id: 'w1',
    type: 'util.clock',
    pageId: 'page-system',
    layout: { desktop: rect(0, 8, 9, 1), mobile: rect(0, 14, 4, 1) },
    zIndex: 0,
    hidden: false,
    locked: false,
    pinned: false,
    floating: false,
    config: { hour24: false, seconds: false, showDate: true, face: 'mono' },
    appearance: {},
  });
  assert.ok(Object.isFrozen(store.getState().widgets.at(-1).layout.mobile));

  store.dispatch({ kind: 'setWidgetConfig', widgetId: 'w1', config: { face: 'sundial', seconds: true } });
  store.dispatch({ kind: 'setWidgetConfig', widgetId: 'w-home-recall', config: { limit: 80 } });
  same(plain(store.getState().widgets.find((w) => w.id === 'w1').config), {
    hour24: false,
    seconds: true,
    showDate: true,
    face: 'mono',
  });
  assert.equal(store.getState().widgets.find((w) => w.id === 'w-home-recall').config.limit, 8);

  store.dispatch({
    kind: 'setWidgetAppearance',
    widgetId: 'w1',
    appearance: { accent: '#f00', opacity: 0.5 },
  });
  store.dispatch({ kind: 'setWidgetAppearance', widgetId: 'w1', appearance: { accent: 'blue', bare: true } });
  same(plain(store.getState().widgets.find((w) => w.id === 'w1').appearance), { opacity: 0.5, bare: true });

  store.dispatch({ kind: 'selectPage', pageId: 'page-system' });
  store.dispatch({ kind: 'duplicatePage', pageId: 'page-system' });
  const state = store.getState();
  same(
    state.pages.map((p) => [p.id, p.name]),
    [
      ['page-home', 'HOME'],
      ['page-system', 'SYSTEM'],
      ['w2', 'SYSTEM copy'],
    ],
  );
  assert.equal(state.widgets.filter((w) => w.pageId === 'w2').length, 6);
  assert.equal(new Set(state.widgets.map((w) => w.id)).size, state.widgets.length);

  store.dispatch({ kind: 'deletePage', pageId: 'page-system' });
  assert.equal(store.getState().activePageId, 'page-home');
  assert.equal(
    store.getState().widgets.some((w) => w.pageId === 'page-system'),
    false,
  );
  unsubscribe();
  store.dispatch({ kind: 'selectPage', pageId: 'w2' });
  same(told, [
    'page-home',
    'page-home',
    'page-home',
    'page-home',
    'page-home',
    'page-system',
    'page-system',
    'page-home',
  ]);
  same(plain(store.dispatch({ kind: 'fly' })), { ok: false, reason: 'There is no action "fly".' });
});

test('a store reports the repairs of its initial document; new ids are UUIDs or w- and 16 hex digits', () => {
  const repaired = K.createEnvStore({ initial: { schemaVersion: 7, pages: [] } });
  assert.equal(repaired.repairs().length, 1);
  assert.match(repaired.repairs()[0], /schema 7; this build reads 1/);
  same(plain(repaired.getState()), plain(K.defaultEnvironment()));
  same(plain(K.createEnvStore().repairs()), []);

  const platformCrypto = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
  Object.defineProperty(globalThis, 'crypto', { value: undefined, configurable: true });
  try {
    const bare = K.createEnvStore();
    bare.dispatch({ kind: 'addPage' });
    assert.match(bare.getState().pages.at(-1).id, /^w-[0-9a-f]{16}$/);
  } finally {
    Object.defineProperty(globalThis, 'crypto', platformCrypto);
  }
  const withCrypto = K.createEnvStore();
  withCrypto.dispatch({ kind: 'addPage' });
  assert.match(
    withCrypto.getState().pages.at(-1).id,
    /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/,
  );
});

const NEBULA = {
  '--c-void': '#050818',
  '--c-deck': '#0a0f24',
  '--c-panel': '#0d1430',
  '--c-raised': '#131c3d',
  '--c-hairline': '#1e2a52',
  '--c-edge': '#2e4080',
  '--c-steel': '#4a5478',
  '--c-signal': '#e8eeff',
  '--c-trace': '#a8b4d8',
  '--c-ghost': '#8592b8',
  '--c-ember': '#3b82f6',
  '--c-ember-hi': '#5b9dff',
  '--c-ember-lit': '#7dd3fc',
  '--c-verified': '#22c55e',
  '--c-caution': '#f59e0b',
  '--c-alert': '#ef4444',
  '--c-alert-text': '#fca5a5',
  '--c-alert-dim': '#7f1d1d',
  '--c-ember-ash': '#12356b',
  '--c-ember-low': '#1d5fbf',
  '--c-ember-deep': '#16407e',
  '--c-ember-dim': '#12294f',
  '--c-ember-wash': 'rgba(59, 130, 246, 0.10)',
  '--c-ember-bloom': 'rgba(59, 130, 246, 0.24)',
  '--c-raised-hi': '#1b2750',
  '--c-steel-dim': '#232c4d',
  '--c-verified-dim': '#14512b',
  '--c-caution-dim': '#6b4708',
  '--c-caution-wash': '#181206',
  '--c-alert-wash': '#1a0b12',
  '--c-bone': '#e8eeff',
  '--c-bone-dim': '#5c6790',
  '--c-white': '#fbfcff',
  '--c-silver': '#b6c1e0',
};
const SYSTEM_STACK =
  '"Segoe UI Variable Text", "Segoe UI", system-ui, -apple-system, Roboto, "Helvetica Neue", Arial, sans-serif';

test('the default theme resolves to the nebula palette and the base scales', () => {
  same(plain(K.resolveTheme(K.defaultTheme())), {
    ...NEBULA,
    '--scheme': 'dark',
    '--sp-1': '4px',
    '--sp-2': '8px',
    '--sp-3': '12px',
    '--sp-4': '16px',
    '--sp-5': '20px',
    '--sp-6': '28px',
    '--fs-micro': '10px',
    '--fs-meta': '11px',
    '--fs-data': '12.5px',
    '--fs-base': '13px',
    '--fs-prose': '13.5px',
    '--fs-lead': '15px',
    '--r-1': '2px',
    '--r-2': '3px',
    '--cut': '10px',
    '--f-sans': SYSTEM_STACK,
    '--env-surface-alpha': '1',
    '--env-blur': '0px',
    '--env-gap': '8px',
    '--env-cell': '76px',
  });
  same(plain(K.resolveTheme(undefined)), plain(K.resolveTheme(K.defaultTheme())));
});

test('a light preset with every scale moved: computed derived colours and clamped scales', () => {
  const vars = K.resolveTheme({
    preset: 'light',
    density: 'spacious',
    fontFamily: 'mono',
    motion: 'reduced',
    fontScale: 5,
    radiusScale: -1,
    surfaceOpacity: 0.5,
    blur: 99,
  });
  same(plain(vars), {
    '--c-void': '#e9e6e4',
    '--c-deck': '#f7f5f4',
    '--c-panel': '#f1eeec',
    '--c-raised': '#e7e2e0',
    '--c-hairline': '#d6cfcc',
    '--c-edge': '#b4a8a4',
    '--c-steel': '#8b807c',
    '--c-signal': '#1a1416',
    '--c-trace': '#5c5054',
    '--c-ghost': '#655b5f',
    '--c-ember': '#a3122a',
    '--c-ember-hi': '#c21f35',
    '--c-ember-lit': '#8f1020',
    '--c-verified': '#3f6152',
    '--c-caution': '#7d4e0c',
    '--c-alert': '#c81e1e',
    '--c-alert-text': '#7f1d1d',
    '--c-alert-dim': '#d98a8a',
    // No pinned values: mixes toward the paper ground; white leans dark on it.
    '--c-ember-ash': '#ca8790',
    '--c-ember-low': '#b24153',
    '--c-ember-deep': '#bc5c6b',
    '--c-ember-dim': '#c7808b',
    '--c-ember-wash': 'rgba(163, 18, 42, 0.08)',
    '--c-ember-bloom': 'rgba(163, 18, 42, 0.22)',
    '--c-raised-hi': '#d3cdcc',
    '--c-steel-dim': '#c5bfbc',
    '--c-verified-dim': '#b6beb8',
    '--c-caution-dim': '#c6b59f',
    '--c-caution-wash': '#e1dbd5',
    '--c-alert-wash': '#e7d8d6',
    '--c-bone': '#1a1416',
    '--c-bone-dim': '#9a9696',
    '--c-white': '#100c0d',
    '--c-silver': '#483e41',
    '--scheme': 'light',
    '--sp-1': '5.4px',
    '--sp-2': '10.8px',
    '--sp-3': '16.2px',
    '--sp-4': '21.6px',
    '--sp-5': '27px',
    '--sp-6': '37.8px',
    '--fs-micro': '20px',
    '--fs-meta': '22px',
    '--fs-data': '25px',
    '--fs-base': '26px',
    '--fs-prose': '27px',
    '--fs-lead': '30px',
    '--r-1': '0px',
    '--r-2': '0px',
    '--cut': '0px',
    '--f-sans':
      'ui-monospace, "Cascadia Mono", "Cascadia Code", SFMono-Regular, "SF Mono", Consolas, "Liberation Mono", Menlo, monospace',
    '--dur-1': '0.01ms',
    '--dur-2': '0.01ms',
    '--dur-3': '0.01ms',
    '--dur-breath': '0.01ms',
    '--env-surface-alpha': '0.5',
    '--env-blur': '40px',
    '--env-gap': '10.8px',
    '--env-cell': '102.6px',
  });
  const unknown = K.resolveTheme({ preset: 'sepia', fontFamily: 'comic', density: 'huge' });
  assert.equal(unknown['--c-void'], '#050818');
  assert.equal(unknown['--f-sans'], SYSTEM_STACK);
  assert.equal(unknown['--sp-6'], '28px');
});

test('an accent override recomputes its family and keeps what the operator set', () => {
  const theme = { ...K.defaultTheme(), tokens: { '--c-ember': '#800000' } };
  const vars = K.resolveTheme(theme);
  const accent = Object.fromEntries(Object.entries(plain(vars)).filter(([k]) => k.startsWith('--c-ember')));
  same(accent, {
    '--c-ember': '#800000',
    '--c-ember-hi': '#9f474d', // first twentieth toward the text colour reaching 3:1 on the deck
    '--c-ember-lit': '#af6b73', // the same at 4.5:1
    '--c-ember-ash': '#3c040d',
    '--c-ember-low': '#650205',
    '--c-ember-deep': '#550308',
    '--c-ember-dim': '#40040c',
    '--c-ember-wash': 'rgba(128, 0, 0, 0.08)',
    '--c-ember-bloom': 'rgba(128, 0, 0, 0.22)',
  });
  // Values whose sources were not overridden keep the preset's pins.
  for (const name of ['--c-raised-hi', '--c-steel-dim', '--c-alert-text', '--c-white', '--c-silver']) {
    assert.equal(vars[name], NEBULA[name], name);
  }
  const direct = K.resolveTheme({ tokens: { '--c-ember': '#800000', '--c-ember-hi': ' #123456 ' } });
  assert.equal(direct['--c-ember-hi'], '#123456');
  assert.equal(direct['--c-ember-lit'], '#af6b73');
  // An override the mixer cannot read leaves the mixed values out.
  const rgba = K.resolveTheme({ tokens: { '--c-ember': 'rgba(255, 0, 0, 0.5)' } });
  assert.equal(rgba['--c-ember'], 'rgba(255, 0, 0, 0.5)');
  assert.equal(rgba['--c-ember-hi'], NEBULA['--c-ember-hi']);
  for (const name of ['--c-ember-ash', '--c-ember-wash', '--c-ember-bloom'])
    assert.equal(name in rgba, false, name);
  // The ground decides white's direction: a light void mixes toward black.
  assert.equal(K.resolveTheme({ tokens: { '--c-void': '#ffffff' } })['--c-white'], '#8b8f99');
});

test('a system theme follows the scheme, or falls back to nebula through variables', () => {
  const unset = K.resolveTheme({ base: 'system', preset: 'neon', tokens: { '--c-void': '#fff' } });
  assert.equal(unset['--c-void'], 'var(--sys-void, #050818)');
  assert.equal(unset['--c-ember-hi'], 'var(--sys-ember-hi, #5b9dff)');
  assert.equal(unset['--c-ember-wash'], 'var(--sys-ember-wash, rgba(59, 130, 246, 0.10))');
  assert.equal(unset['--scheme'], 'light dark');
  const light = K.resolveTheme({ base: 'system' }, 'light');
  assert.equal(light['--c-void'], '#e6e9f0');
  assert.equal(light['--c-ember'], '#1d5ed0');
  assert.equal(light['--scheme'], 'light dark');
  assert.equal(K.resolveTheme({ base: 'system' }, 'dark')['--c-ember-ash'], '#12356b');
});

test('mix and alpha', () => {
  const mixes = [
    [['#000000', '#ffffff', 0.5], '#808080'],
    [['#000', '#fff', 0.25], '#404040'],
    [['#3b82f6', '#050818', 0.55], '#1d3f7c'],
    [['#FF0000', '#0000ff', 0], '#ff0000'],
    [['#000', '#fff', 2], '#ffffff'],
    [['#fff', '#000', -1], '#ffffff'],
    [['#abcd', '#fff', 0.5], null],
    [['rgb(0, 0, 0)', '#fff', 0.5], null],
  ];
  for (const [args, expected] of mixes) assert.equal(K.mix(...args), expected, JSON.stringify(args));
  assert.equal(K.alpha('#3b82f6', 0.08), 'rgba(59, 130, 246, 0.08)');
  assert.equal(K.alpha('#abc', 0.5), 'rgba(170, 187, 204, 0.5)');
  assert.equal(K.alpha('tomato', 0.5), null);
});

test('a stored theme keeps only valid values', () => {
  same(plain(K.sanitizeTheme('dark')), plain(K.defaultTheme()));
  same(
    plain(
      K.sanitizeTheme({
        base: 'system',
        preset: 'neon',
        density: 'compact',
        fontFamily: 'serif',
        motion: 'full',
        fontScale: 9,
        radiusScale: 2.5,
        surfaceOpacity: -1,
        blur: NaN,
        tokens: { '--c-ember': ' #f00 ', '--c-void': 'black', '--c-made-up': '#fff' },
      }),
    ),
    {
      base: 'system',
      preset: 'neon',
      tokens: { '--c-ember': '#f00' },
      density: 'compact',
      fontFamily: 'serif',
      fontScale: 2,
      radiusScale: 2.5,
      surfaceOpacity: 0,
      blur: 0,
      motion: 'full',
    },
  );
  same(
    plain(
      K.sanitizeTheme({ base: 'auto', preset: 'sepia', density: 'huge', motion: 'slow', fontScale: '2' }),
    ),
    plain(K.defaultTheme()),
  );
  same(plain(K.THEME_PRESETS.map((p) => p.id)), [
    'nebula',
    'kyv',
    'midnight',
    'light',
    'daylight',
    'terminal',
    'minimal',
    'neon',
    'amethyst',
    'obsidian',
  ]);
  for (const preset of K.THEME_PRESETS) {
    assert.equal(Object.keys(preset.colors).length, 18, preset.id);
    assert.ok(
      Object.values(preset.colors).every((c) => K.isThemeColor(c)),
      preset.id,
    );
  }
  same(plain(K.THEME_TOKENS[16]), {
    token: '--c-alert-text',
    label: 'Alert text',
    group: 'signal',
    help: 'The readable step — anything an alert is READ from.',
  });
});
