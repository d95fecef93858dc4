// The environment document: the default one, sanitizeEnvironment (the
// validator that repairs a stored document and says what it repaired, one
// sentence a repair, or falls back to the default), and the portable file
// (export, serialize, parse).

import {
  BACKGROUND_FITS,
  BACKGROUND_POSITIONS,
  COLUMN_LIMITS,
  ENV_SCHEMA_VERSION,
  LABEL_MAX,
  LIMITS,
  MAX_IMPORT_BYTES,
  PORTABLE_FORMAT,
  PROFILES,
  clamp,
  cleanName,
  copyJson,
  cutChars,
  isFiniteNumber,
  isLocalImage,
  isObject,
  isThemeColor,
  nonBlank,
  oneOf,
  storedNumber,
} from './home_values.mjs';
import { defaultTheme, sanitizeTheme } from './home_theme.mjs';
import { coerceConfig, defaultConfigFor, registryOr } from './home_widgets.mjs';
import { normalizeRect, resolveCollisions } from './home_grid.mjs';

// Validation

const NONE = () => ({ kind: 'none' });

export function sanitizeBackground(raw) {
  if (!isObject(raw)) return NONE();
  switch (raw.kind) {
    case 'none':
      return NONE();
    case 'inherit':
      return { kind: 'inherit' };
    case 'solid':
      return isThemeColor(raw.color) ? { kind: 'solid', color: raw.color.trim() } : NONE();
    case 'gradient':
      if (!isThemeColor(raw.from) || !isThemeColor(raw.to)) return NONE();
      return {
        kind: 'gradient',
        from: raw.from.trim(),
        to: raw.to.trim(),
        angle: storedNumber(raw.angle, 0, 360, 180, true),
      };
    case 'image':
      if (!isLocalImage(raw.data)) return NONE();
      return {
        kind: 'image',
        data: raw.data,
        fit: oneOf(raw.fit, BACKGROUND_FITS, 'cover'),
        position: oneOf(raw.position, BACKGROUND_POSITIONS, 'center'),
        blur: storedNumber(raw.blur, 0, LIMITS.blurMax, 0, true),
        overlay: storedNumber(raw.overlay, 0, 1, 0),
      };
    default:
      return NONE();
  }
}

// The environment's own background: "inherit" means nothing there.
export function environmentBackground(raw) {
  const background = sanitizeBackground(raw);
  return background.kind === 'inherit' ? NONE() : background;
}

function pageBackground(raw) {
  return raw === undefined ? { kind: 'inherit' } : sanitizeBackground(raw);
}

export function sanitizeAppearance(raw) {
  const appearance = {};
  if (!isObject(raw)) return appearance;
  if (isThemeColor(raw.accent)) appearance.accent = raw.accent.trim();
  if (isFiniteNumber(raw.opacity)) appearance.opacity = clamp(raw.opacity, 0, 1);
  if (typeof raw.bare === 'boolean') appearance.bare = raw.bare;
  return appearance;
}

function sanitizeColumns(raw) {
  const columns = {};
  for (const profile of PROFILES) {
    const limit = COLUMN_LIMITS[profile];
    const v = isObject(raw) ? raw[profile] : undefined;
    columns[profile] = isFiniteNumber(v) ? clamp(Math.round(v), 1, limit.max) : limit.fallback;
  }
  return columns;
}

export function makePage(id, name) {
  return { id, name, columns: { desktop: 12, mobile: 4 }, background: { kind: 'inherit' }, locked: false };
}

// A widget's rects for both profiles normalized to its page's columns and
// its definition's sizes, then its page's collisions resolved.
function normalizePages(env, registry) {
  for (const page of env.pages) {
    const own = env.widgets.filter((w) => w.pageId === page.id);
    for (const profile of PROFILES) {
      const cols = page.columns[profile];
      const items = own.map((w) => {
        const d = registry.resolve(w.type);
        return {
          id: w.id,
          floating: w.floating,
          rect: normalizeRect(w.layout[profile], cols, d.minSize, d.maxSize),
        };
      });
      const settled = resolveCollisions(items, cols);
      settled.forEach((item, i) => {
        own[i].layout[profile] = item.rect;
      });
    }
  }
  return env;
}

const DEFAULT_WIDGETS = [
  ['w-home-console', 'kyv.console', 'page-home', [0, 0, 8, 10], [0, 0, 4, 9]],
  ['w-home-status', 'kyv.status', 'page-home', [8, 0, 4, 2], [0, 9, 4, 2]],
  ['w-home-briefing', 'kyv.briefing', 'page-home', [8, 2, 4, 2], [0, 18, 4, 2]],
  ['w-home-readiness', 'kyv.readiness', 'page-home', [8, 4, 4, 3], [0, 20, 4, 2]],
  ['w-home-reminders', 'kyv.reminders', 'page-home', [8, 7, 4, 2], [0, 22, 4, 2]],
  [
    'w-home-quick',
    'util.shortcuts',
    'page-home',
    [0, 10, 4, 2],
    [0, 11, 4, 2],
    { title: 'Ask Kyv', lines: 'What can you do?\nWhat are you working on?' },
  ],
  ['w-home-recall', 'kyv.recall', 'page-home', [4, 10, 4, 3], [0, 24, 4, 2]],
  ['w-home-tasks', 'kyv.tasks', 'page-home', [8, 10, 4, 4], [0, 13, 4, 5]],
  ['w-home-remote', 'kyv.remote', 'page-home', [0, 12, 4, 3], [0, 26, 4, 2]],
  ['w-sys-clock', 'util.clock', 'page-system', [0, 0, 4, 3], [0, 0, 4, 3], { showDate: true }],
  ['w-sys-session', 'kyv.session', 'page-system', [4, 0, 4, 3], [0, 3, 4, 2]],
  ['w-sys-env', 'env.stats', 'page-system', [8, 0, 4, 3], [0, 5, 4, 2]],
  ['w-sys-approvals', 'kyv.approvals', 'page-system', [0, 3, 7, 5], [0, 7, 4, 4]],
  ['w-sys-activity', 'kyv.activity', 'page-system', [7, 3, 5, 5], [0, 11, 4, 3]],
];

const rectOf = ([x, y, w, h]) => ({ x, y, w, h });

export function defaultEnvironment() {
  const registry = registryOr(null);
  return {
    schemaVersion: ENV_SCHEMA_VERSION,
    pages: [makePage('page-home', 'HOME'), makePage('page-system', 'SYSTEM')],
    widgets: DEFAULT_WIDGETS.map(([id, type, pageId, desktop, mobile, settings]) => ({
      id,
      type,
      pageId,
      layout: { desktop: rectOf(desktop), mobile: rectOf(mobile) },
      zIndex: 0,
      hidden: false,
      locked: false,
      pinned: false,
      floating: false,
      config: Object.assign(defaultConfigFor(registry.get(type)), settings || {}),
      appearance: {},
    })),
    activePageId: 'page-home',
    theme: defaultTheme(),
    background: NONE(),
  };
}

const FELL_BACK = {
  unreadable: 'The stored environment was unreadable. A default environment was restored.',
  noPages: 'The stored environment had no page list. A default environment was restored.',
  newer: (v) =>
    'The stored environment was written by a newer build (schema ' +
    v +
    '; this build reads 1). A default environment was restored rather than ' +
    'guessing at a format this build does not know.',
};

function fallBack(reason, registry) {
  return {
    environment: normalizePages(defaultEnvironment(), registry),
    repairs: [reason],
    fellBack: true,
  };
}

function sanitizeWidget(raw, registry) {
  const definition = registry.get(raw.type);
  const layout = {};
  for (const profile of PROFILES) {
    const stored = isObject(raw.layout) ? raw.layout[profile] : undefined;
    if (isObject(stored)) {
      layout[profile] = { x: stored.x, y: stored.y, w: stored.w, h: stored.h };
    } else {
      const s = definition ? definition.defaultSize[profile] : { w: 2, h: 2 };
      layout[profile] = { x: 0, y: 0, w: s.w, h: s.h };
    }
  }
  let config;
  if (definition) {
    config = coerceConfig(definition, raw.config);
  } else {
    config = isObject(raw.config) ? copyJson(raw.config) : {};
  }
  return {
    id: raw.id,
    type: raw.type,
    pageId: raw.pageId,
    layout,
    zIndex: storedNumber(raw.zIndex, -99, 99, 0, true),
    hidden: raw.hidden === true,
    locked: raw.locked === true,
    pinned: raw.pinned === true,
    floating: raw.floating === true,
    config,
    appearance: sanitizeAppearance(raw.appearance),
  };
}

export function sanitizeEnvironment(raw, registryGiven) {
  const registry = registryOr(registryGiven);
  if (!isObject(raw)) return fallBack(FELL_BACK.unreadable, registry);
  const version = raw.schemaVersion === undefined ? ENV_SCHEMA_VERSION : raw.schemaVersion;
  if (typeof version === 'number' && version > ENV_SCHEMA_VERSION) {
    return fallBack(FELL_BACK.newer(version), registry);
  }
  if (!Array.isArray(raw.pages)) return fallBack(FELL_BACK.noPages, registry);

  const repairs = [];
  const pages = [];
  const pageIds = new Set();
  for (const p of raw.pages) {
    if (!isObject(p) || !nonBlank(p.id)) continue;
    if (pageIds.has(p.id)) {
      repairs.push('Duplicate page id "' + p.id + '" — the later page was dropped.');
      continue;
    }
    if (pages.length >= LIMITS.pages) continue;
    pageIds.add(p.id);
    const name = cleanName(p.name, LIMITS.pageNameMax);
    pages.push({
      id: p.id,
      name: name === '' ? 'PAGE ' + (pages.length + 1) : name,
      columns: sanitizeColumns(p.columns),
      background: pageBackground(p.background),
      locked: p.locked === true,
    });
  }
  if (pages.length === 0) {
    repairs.push('The environment had no usable pages. A HOME page was created.');
    pages.push(makePage('page-home', 'HOME'));
  }

  let rawWidgets = Array.isArray(raw.widgets) ? raw.widgets : [];
  if (rawWidgets.length > LIMITS.widgets) {
    repairs.push(
      'Too many widgets (' + rawWidgets.length + '). Only the first ' + LIMITS.widgets + ' were kept.',
    );
    rawWidgets = rawWidgets.slice(0, LIMITS.widgets);
  }
  const widgets = [];
  const widgetIds = new Set();
  for (const w of rawWidgets) {
    if (!isObject(w) || !nonBlank(w.id) || !nonBlank(w.type)) continue;
    if (!pageIds.has(w.pageId)) {
      if (nonBlank(w.pageId)) {
        repairs.push('Widget "' + w.id + '" referenced a page that no longer exists and was dropped.');
      }
      continue;
    }
    if (widgetIds.has(w.id)) {
      repairs.push('Duplicate widget id "' + w.id + '" — the later widget was dropped.');
      continue;
    }
    widgetIds.add(w.id);
    widgets.push(sanitizeWidget(w, registry));
  }

  let activePageId = raw.activePageId;
  if (!pages.some((p) => p.id === activePageId)) {
    if (nonBlank(activePageId)) {
      repairs.push('The active page no longer exists. "' + pages[0].name + '" is now active.');
    }
    activePageId = pages[0].id;
  }

  const environment = normalizePages(
    {
      schemaVersion: ENV_SCHEMA_VERSION,
      pages,
      widgets,
      activePageId,
      theme: sanitizeTheme(raw.theme),
      background: environmentBackground(raw.background),
    },
    registry,
  );
  return { environment, repairs, fellBack: false };
}

// The portable file

export function exportEnvironment(env, label) {
  const portable = { format: PORTABLE_FORMAT, schemaVersion: ENV_SCHEMA_VERSION };
  if (nonBlank(label)) portable.label = cutChars(label.trim(), LABEL_MAX);
  const source = isObject(env) ? env : {};
  portable.pages = copyJson(source.pages);
  portable.widgets = copyJson(source.widgets);
  portable.activePageId = source.activePageId;
  portable.theme = copyJson(source.theme);
  portable.background = copyJson(source.background);
  return portable;
}

export function serializeEnvironment(env, label) {
  return JSON.stringify(exportEnvironment(env, label), null, 2);
}

export const refused = (reason) => ({ ok: false, reason });

export function parseEnvironment(textGiven, registry) {
  if (typeof textGiven !== 'string') return refused('That file could not be read.');
  if (textGiven.length > MAX_IMPORT_BYTES) {
    return refused('That file is too large to be a layout (' + textGiven.length + ' characters).');
  }
  let doc;
  try {
    doc = JSON.parse(textGiven);
  } catch {
    return refused('That file is not valid JSON.');
  }
  if (!isObject(doc)) return refused('That file is not a Kyv environment.');
  if (doc.format !== PORTABLE_FORMAT) {
    return refused('That file is not a Kyv environment — it has no environment marker.');
  }
  if (typeof doc.schemaVersion === 'number' && doc.schemaVersion > ENV_SCHEMA_VERSION) {
    return refused(
      'That layout was written by a newer build of Kyv (schema ' +
        doc.schemaVersion +
        '; this build reads 1). Importing it would ' +
        'silently drop whatever this build cannot represent.',
    );
  }
  const result = sanitizeEnvironment(doc, registry);
  if (result.fellBack) return refused(result.repairs[0]);
  return { ok: true, environment: result.environment, repairs: result.repairs };
}
