// The undoable store: every edit of a layout is an action that is refused
// with a reason or applied whole, with undo and redo (50 steps; one gesture's
// actions coalesce into one step). Documents it hands out are frozen and
// shared between states, so nothing can edit history.

import {
  COLUMN_LIMITS,
  HISTORY_LIMIT,
  LIMITS,
  PROFILES,
  clamp,
  cleanName,
  cutChars,
  deepFreeze,
  hasOwn,
  isObject,
  nonBlank,
  whole,
} from './home_values.mjs';
import { sanitizeTheme } from './home_theme.mjs';
import { coerceConfig, defaultConfigFor, registryOr } from './home_widgets.mjs';
import { compactVertical, firstFreeSlot, normalizeRect, pageById, placeAt } from './home_grid.mjs';
import {
  defaultEnvironment,
  environmentBackground,
  makePage,
  refused,
  sanitizeAppearance,
  sanitizeBackground,
  sanitizeEnvironment,
} from './home_document.mjs';

// The store

function randomId() {
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(8);
  if (crypto && typeof crypto.getRandomValues === 'function') {
    crypto.getRandomValues(bytes);
  } else {
    for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  }
  return 'w-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

const REASONS = {
  tooManyPages: 'An environment may hold 32 pages.',
  tooManyWidgets: 'A layout may hold 500 widgets.',
  noPage: 'That page does not exist.',
  noName: 'A page needs a name.',
  lastPage: 'This is the last page. An environment always has at least one.',
  noWidget: 'That widget is not on this environment.',
  widgetPageGone: "That widget's page does not exist.",
  samePage: 'It is already on that page.',
  cannotConfigure: 'This build does not know how to configure that widget.',
  unreadable: 'That environment could not be read.',
  noType: (type) => 'There is no widget of type "' + type + '".',
  widgetLocked: (name) => name + ' is locked. Unlock it first.',
  pageLocked: (name) => '"' + name + '" is locked. Unlock it first.',
  noProfile: (profile) => 'There is no layout profile "' + profile + '".',
  noFlag: (flag) => 'There is no widget flag "' + flag + '".',
  noAction: (kind) => 'There is no action "' + kind + '".',
  noId: 'No new id could be made.',
};

const WIDGET_FLAGS = ['hidden', 'locked', 'pinned', 'floating'];
// ----- reducer helpers (never mutate `env`; return replacements)

const pageIndex = (env, id) => env.pages.findIndex((p) => p.id === id);
const withPages = (env, pages) => Object.assign({}, env, { pages });
const withWidgets = (env, widgets) => Object.assign({}, env, { widgets });
const replaceWidget = (env, widget) =>
  withWidgets(
    env,
    env.widgets.map((w) => (w.id === widget.id ? widget : w)),
  );
const replacePage = (env, page) =>
  withPages(
    env,
    env.pages.map((p) => (p.id === page.id ? page : p)),
  );
const findWidget = (env, id) => env.widgets.find((w) => w.id === id) || null;
const ok = (environment, label) => ({ ok: true, environment, label });

// Reducers get the store's context: {registry, freshId(env) → a new id or null}.
const nameOf = (ctx, widget) => ctx.registry.resolve(widget.type).name;

// The refusal for editing a widget: its own lock, then its page's.
function widgetLockReason(ctx, env, widget) {
  if (widget.locked) return REASONS.widgetLocked(nameOf(ctx, widget));
  const page = pageById(env, widget.pageId);
  if (page && page.locked) return REASONS.pageLocked(page.name);
  return null;
}

function itemsOn(env, pageId, profile) {
  return env.widgets
    .filter((w) => w.pageId === pageId)
    .map((w) => ({ id: w.id, rect: w.layout[profile], floating: w.floating }));
}

// The page's widgets with the rects of `items` for `profile`; a widget whose
// rect did not change stays the same object.
function withRects(env, pageId, profile, items) {
  const rects = new Map(items.map((item) => [item.id, item.rect]));
  const widgets = env.widgets.map((w) => {
    const rect = w.pageId === pageId ? rects.get(w.id) : undefined;
    if (!rect || sameRect(rect, w.layout[profile])) return w;
    return Object.assign({}, w, { layout: Object.assign({}, w.layout, { [profile]: rect }) });
  });
  return withWidgets(env, widgets);
}

function sameRect(a, b) {
  return isObject(b) && a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;
}

// The rect of `sizeWanted` at the first free slot of the page, per profile.
function slotsFor(ctx, env, page, type, sizeWanted) {
  const d = ctx.registry.resolve(type);
  const layout = {};
  for (const profile of PROFILES) {
    const cols = page.columns[profile];
    const want = sizeWanted[profile];
    const fitted = normalizeRect({ x: 0, y: 0, w: want.w, h: want.h }, cols, d.minSize, d.maxSize);
    const slot = firstFreeSlot(itemsOn(env, page.id, profile), fitted, cols);
    layout[profile] = { x: slot.x, y: slot.y, w: fitted.w, h: fitted.h };
  }
  return layout;
}

const sizesOf = (layout) => ({
  desktop: { w: layout.desktop.w, h: layout.desktop.h },
  mobile: { w: layout.mobile.w, h: layout.mobile.h },
});

// ----- actions: (env, action, ctx) → ok(environment, undo label or null) or
// refused(reason)

const ACTIONS = {
  addPage(env, a, ctx) {
    if (env.pages.length >= LIMITS.pages) return refused(REASONS.tooManyPages);
    const id = ctx.freshId(env);
    if (id === null) return refused(REASONS.noId);
    const name = cleanName(a.name, LIMITS.pageNameMax) || 'PAGE ' + (env.pages.length + 1);
    return ok(withPages(env, [...env.pages, makePage(id, name)]), 'add page ' + name);
  },

  renamePage(env, a) {
    const page = pageById(env, a.pageId);
    if (!page) return refused(REASONS.noPage);
    const name = cleanName(a.name, LIMITS.pageNameMax);
    if (name === '') return refused(REASONS.noName);
    return ok(replacePage(env, Object.assign({}, page, { name })), 'rename page to ' + name);
  },

  duplicatePage(env, a, ctx) {
    const at = pageIndex(env, a.pageId);
    if (at < 0) return refused(REASONS.noPage);
    if (env.pages.length >= LIMITS.pages) return refused(REASONS.tooManyPages);
    const source = env.pages[at];
    const own = env.widgets.filter((w) => w.pageId === source.id);
    if (env.widgets.length + own.length > LIMITS.widgets) {
      return refused(REASONS.tooManyWidgets);
    }
    let next = env;
    const pageId = ctx.freshId(next);
    if (pageId === null) return refused(REASONS.noId);
    const copy = Object.assign({}, source, {
      id: pageId,
      name: cutChars(source.name + ' copy', LIMITS.pageNameMax),
    });
    const pages = env.pages.slice();
    pages.splice(at + 1, 0, copy);
    next = withPages(next, pages);
    const copies = [];
    for (const w of own) {
      const id = ctx.freshId(withWidgets(next, [...next.widgets, ...copies]));
      if (id === null) return refused(REASONS.noId);
      copies.push(Object.assign({}, w, { id, pageId }));
    }
    return ok(withWidgets(next, [...next.widgets, ...copies]), 'duplicate page ' + source.name);
  },

  reorderPage(env, a) {
    const at = pageIndex(env, a.pageId);
    if (at < 0) return refused(REASONS.noPage);
    const to = clamp(whole(a.toIndex, at), 0, env.pages.length - 1);
    const pages = env.pages.slice();
    const [page] = pages.splice(at, 1);
    pages.splice(to, 0, page);
    return ok(withPages(env, pages), 'reorder page ' + page.name);
  },

  deletePage(env, a) {
    const page = pageById(env, a.pageId);
    if (!page) return refused(REASONS.noPage);
    if (page.locked) return refused(REASONS.pageLocked(page.name));
    if (env.pages.length <= 1) return refused(REASONS.lastPage);
    const pages = env.pages.filter((p) => p.id !== page.id);
    const next = Object.assign({}, env, {
      pages,
      widgets: env.widgets.filter((w) => w.pageId !== page.id),
      activePageId: env.activePageId === page.id ? pages[0].id : env.activePageId,
    });
    return ok(next, 'delete page ' + page.name);
  },

  selectPage(env, a) {
    if (!pageById(env, a.pageId)) return refused(REASONS.noPage);
    return ok(Object.assign({}, env, { activePageId: a.pageId }), null);
  },

  setPageBackground(env, a) {
    const page = pageById(env, a.pageId);
    if (!page) return refused(REASONS.noPage);
    return ok(
      replacePage(
        env,
        Object.assign({}, page, {
          background: sanitizeBackground(a.background),
        }),
      ),
      'change page background',
    );
  },

  setPageColumns(env, a, ctx) {
    const page = pageById(env, a.pageId);
    if (!page) return refused(REASONS.noPage);
    if (page.locked) return refused(REASONS.pageLocked(page.name));
    const limit = COLUMN_LIMITS[a.profile];
    if (!limit) return refused(REASONS.noProfile(a.profile));
    const n = clamp(whole(a.columns, page.columns[a.profile]), 1, limit.max);
    const columns = Object.assign({}, page.columns, { [a.profile]: n });
    const next = replacePage(env, Object.assign({}, page, { columns }));
    const widgets = next.widgets.map((w) => {
      if (w.pageId !== page.id) return w;
      const d = ctx.registry.resolve(w.type);
      const rect = normalizeRect(w.layout[a.profile], n, d.minSize, d.maxSize);
      return Object.assign({}, w, {
        layout: Object.assign({}, w.layout, { [a.profile]: rect }),
      });
    });
    return ok(withWidgets(next, widgets), 'set ' + a.profile + ' columns to ' + n);
  },

  setPageLocked(env, a) {
    const page = pageById(env, a.pageId);
    if (!page) return refused(REASONS.noPage);
    const locked = a.locked === true;
    return ok(
      replacePage(env, Object.assign({}, page, { locked })),
      (locked ? 'lock page ' : 'unlock page ') + page.name,
    );
  },

  addWidget(env, a, ctx) {
    const definition = ctx.registry.get(a.type);
    if (!definition) return refused(REASONS.noType(a.type));
    if (env.widgets.length >= LIMITS.widgets) return refused(REASONS.tooManyWidgets);
    const page = pageById(env, a.pageId === undefined ? env.activePageId : a.pageId);
    if (!page) return refused(REASONS.noPage);
    if (page.locked) return refused(REASONS.pageLocked(page.name));
    const id = ctx.freshId(env);
    if (id === null) return refused(REASONS.noId);
    const given = isObject(a.rect) && (a.rect.w !== undefined || a.rect.h !== undefined);
    const wanted = {};
    for (const profile of PROFILES) {
      const d = definition.defaultSize[profile];
      wanted[profile] = given ? { w: whole(a.rect.w, d.w), h: whole(a.rect.h, d.h) } : d;
    }
    const widget = {
      id,
      type: definition.type,
      pageId: page.id,
      layout: slotsFor(ctx, env, page, definition.type, wanted),
      zIndex: 0,
      hidden: false,
      locked: false,
      pinned: false,
      floating: false,
      config: defaultConfigFor(definition),
      appearance: {},
    };
    return ok(withWidgets(env, [...env.widgets, widget]), 'add ' + definition.name);
  },

  removeWidget(env, a, ctx) {
    const widget = findWidget(env, a.widgetId);
    if (!widget) return refused(REASONS.noWidget);
    const locked = widgetLockReason(ctx, env, widget);
    if (locked) return refused(locked);
    return ok(
      withWidgets(
        env,
        env.widgets.filter((w) => w.id !== widget.id),
      ),
      'remove ' + nameOf(ctx, widget),
    );
  },

  duplicateWidget(env, a, ctx) {
    const widget = findWidget(env, a.widgetId);
    if (!widget) return refused(REASONS.noWidget);
    if (env.widgets.length >= LIMITS.widgets) return refused(REASONS.tooManyWidgets);
    const page = pageById(env, widget.pageId);
    if (!page) return refused(REASONS.widgetPageGone);
    if (page.locked) return refused(REASONS.pageLocked(page.name));
    const id = ctx.freshId(env);
    if (id === null) return refused(REASONS.noId);
    const copy = Object.assign({}, widget, {
      id,
      locked: false,
      layout: slotsFor(ctx, env, page, widget.type, sizesOf(widget.layout)),
    });
    return ok(withWidgets(env, [...env.widgets, copy]), 'duplicate ' + nameOf(ctx, widget));
  },

  moveWidget(env, a, ctx) {
    const widget = findWidget(env, a.widgetId);
    if (!widget) return refused(REASONS.noWidget);
    const locked = widgetLockReason(ctx, env, widget);
    if (locked) return refused(locked);
    const page = pageById(env, widget.pageId);
    if (!page) return refused(REASONS.widgetPageGone);
    if (!COLUMN_LIMITS[a.profile]) return refused(REASONS.noProfile(a.profile));
    const d = ctx.registry.resolve(widget.type);
    const placed = placeAt(
      itemsOn(env, page.id, a.profile),
      widget.id,
      a.rect,
      page.columns[a.profile],
      d.minSize,
      d.maxSize,
    );
    return ok(withRects(env, page.id, a.profile, placed), 'move ' + nameOf(ctx, widget));
  },

  moveWidgetToPage(env, a, ctx) {
    const widget = findWidget(env, a.widgetId);
    if (!widget) return refused(REASONS.noWidget);
    const locked = widgetLockReason(ctx, env, widget);
    if (locked) return refused(locked);
    const destination = pageById(env, a.pageId);
    if (!destination) return refused(REASONS.noPage);
    if (destination.locked) return refused(REASONS.pageLocked(destination.name));
    if (destination.id === widget.pageId) return refused(REASONS.samePage);
    const moved = Object.assign({}, widget, {
      pageId: destination.id,
      layout: slotsFor(ctx, env, destination, widget.type, sizesOf(widget.layout)),
    });
    return ok(replaceWidget(env, moved), 'move ' + nameOf(ctx, widget) + ' to ' + destination.name);
  },

  setWidgetFlag(env, a, ctx) {
    const widget = findWidget(env, a.widgetId);
    if (!widget) return refused(REASONS.noWidget);
    if (!WIDGET_FLAGS.includes(a.flag)) return refused(REASONS.noFlag(a.flag));
    if (a.flag !== 'locked') {
      const locked = widgetLockReason(ctx, env, widget);
      if (locked) return refused(locked);
    }
    const value = a.value === true;
    return ok(
      replaceWidget(env, Object.assign({}, widget, { [a.flag]: value })),
      (value ? '' : 'un') + a.flag + ' ' + nameOf(ctx, widget),
    );
  },

  setWidgetConfig(env, a, ctx) {
    const widget = findWidget(env, a.widgetId);
    if (!widget) return refused(REASONS.noWidget);
    const locked = widgetLockReason(ctx, env, widget);
    if (locked) return refused(locked);
    const definition = ctx.registry.get(widget.type);
    if (!definition) return refused(REASONS.cannotConfigure);
    const merged = Object.assign({}, widget.config, isObject(a.config) ? a.config : {});
    return ok(
      replaceWidget(
        env,
        Object.assign({}, widget, {
          config: coerceConfig(definition, merged),
        }),
      ),
      'configure ' + nameOf(ctx, widget),
    );
  },

  setWidgetAppearance(env, a, ctx) {
    const widget = findWidget(env, a.widgetId);
    if (!widget) return refused(REASONS.noWidget);
    const locked = widgetLockReason(ctx, env, widget);
    if (locked) return refused(locked);
    const given = isObject(a.appearance) ? a.appearance : {};
    const valid = sanitizeAppearance(given);
    const appearance = Object.assign({}, widget.appearance);
    for (const key of ['accent', 'opacity', 'bare']) {
      if (!hasOwn(given, key)) continue;
      if (hasOwn(valid, key)) {
        appearance[key] = valid[key];
      } else {
        delete appearance[key];
      }
    }
    return ok(
      replaceWidget(env, Object.assign({}, widget, { appearance })),
      'restyle ' + nameOf(ctx, widget),
    );
  },

  raiseWidget(env, a, ctx) {
    const widget = findWidget(env, a.widgetId);
    if (!widget) return refused(REASONS.noWidget);
    const locked = widgetLockReason(ctx, env, widget);
    if (locked) return refused(locked);
    const zIndex = clamp(widget.zIndex + whole(a.by, 0), -99, 99);
    return ok(replaceWidget(env, Object.assign({}, widget, { zIndex })), 'reorder ' + nameOf(ctx, widget));
  },

  tidyPage(env, a) {
    const page = pageById(env, a.pageId);
    if (!page) return refused(REASONS.noPage);
    if (page.locked) return refused(REASONS.pageLocked(page.name));
    if (!COLUMN_LIMITS[a.profile]) return refused(REASONS.noProfile(a.profile));
    const tidied = compactVertical(itemsOn(env, page.id, a.profile), page.columns[a.profile]);
    return ok(withRects(env, page.id, a.profile, tidied), 'tidy ' + page.name);
  },

  setTheme(env, a) {
    return ok(Object.assign({}, env, { theme: sanitizeTheme(a.theme) }), 'change theme');
  },

  setBackground(env, a) {
    return ok(
      Object.assign({}, env, { background: environmentBackground(a.background) }),
      'change background',
    );
  },

  resetEnvironment(env, a, ctx) {
    return ok(sanitizeEnvironment(defaultEnvironment(), ctx.registry).environment, 'reset the environment');
  },

  replaceEnvironment(env, a, ctx) {
    const result = sanitizeEnvironment(a.environment, ctx.registry);
    if (result.fellBack) return refused(result.repairs[0] || REASONS.unreadable);
    return ok(result.environment, 'replace the environment');
  },
};

export function createEnvStore(options) {
  const opts = isObject(options) ? options : {};
  const makeId = typeof opts.newId === 'function' ? opts.newId : randomId;
  const ctx = {
    registry: registryOr(opts.registry),
    freshId(env) {
      const taken = new Set([...env.pages.map((p) => p.id), ...env.widgets.map((w) => w.id)]);
      for (let attempt = 0; attempt < 16; attempt++) {
        const id = makeId();
        if (nonBlank(id) && !taken.has(id)) return id;
      }
      return null;
    },
  };
  const initial = sanitizeEnvironment(
    opts.initial === undefined ? defaultEnvironment() : opts.initial,
    ctx.registry,
  );
  let state = deepFreeze(initial.environment);
  const initialRepairs = initial.repairs.slice();
  let undoList = []; // {label, environment, coalesce}, newest last
  let redoList = []; // {label, environment}, newest last
  const subscribers = new Set();

  function tell() {
    for (const fn of [...subscribers]) {
      try {
        fn(state);
      } catch {
        // A subscriber's failure does not undo the change.
      }
    }
  }

  function dispatch(action, dispatchOptions) {
    const a = isObject(action) ? action : {};
    const reducer = typeof a.kind === 'string' && hasOwn(ACTIONS, a.kind) ? ACTIONS[a.kind] : null;
    if (!reducer) return refused(REASONS.noAction(a.kind));
    const result = reducer(state, a, ctx);
    if (!result.ok) return result;
    const previous = state;
    state = deepFreeze(result.environment);
    if (result.label !== null) {
      const key = isObject(dispatchOptions) ? dispatchOptions.coalesce : undefined;
      const newest = undoList[undoList.length - 1];
      if (key !== undefined && key !== null && newest && newest.coalesce === key) {
        newest.label = result.label;
      } else {
        undoList.push({ label: result.label, environment: previous, coalesce: key });
        if (undoList.length > HISTORY_LIMIT) undoList = undoList.slice(-HISTORY_LIMIT);
      }
      redoList = [];
    }
    tell();
    return { ok: true };
  }

  function undo() {
    const entryTaken = undoList.pop();
    if (!entryTaken) return false;
    redoList.push({ label: entryTaken.label, environment: state });
    state = entryTaken.environment;
    tell();
    return true;
  }

  function redo() {
    const entryTaken = redoList.pop();
    if (!entryTaken) return false;
    undoList.push({ label: entryTaken.label, environment: state, coalesce: undefined });
    state = entryTaken.environment;
    tell();
    return true;
  }

  function subscribe(fn) {
    const holder = (s) => fn(s);
    subscribers.add(holder);
    return () => {
      subscribers.delete(holder);
    };
  }

  return Object.freeze({
    dispatch,
    undo,
    redo,
    canUndo: () => undoList.length > 0,
    canRedo: () => redoList.length > 0,
    history: () => ({ undo: undoList.map((e) => e.label), redo: redoList.map((e) => e.label) }),
    getState: () => state,
    repairs: () => initialRepairs.slice(),
    subscribe,
  });
}
