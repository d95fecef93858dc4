// Grid arithmetic in cells: rects normalized to a page's columns, collisions
// resolved by pushing down in settle order, free slots, compaction, drag and
// resize gestures turned into rects; and a page's layout with the pinned
// widgets of other pages visiting it. An item is {id, rect: {x, y, w, h},
// floating}. Everything here is pure and never throws on bad input.

import {
  COLUMN_LIMITS,
  MAX_ROWS,
  MIN_PAGE_ROWS,
  clamp,
  isFiniteNumber,
  isObject,
  textOrder,
  whole,
} from './home_values.mjs';

// Grid arithmetic. An item is {id, rect: {x, y, w, h}, floating}.

export function normalizeRect(rect, columns, min, max) {
  const r = isObject(rect) ? rect : {};
  const lo = isObject(min) ? min : {};
  const hi = isObject(max) ? max : {};
  const cols = Math.max(1, whole(columns, 1));
  const minW = clamp(whole(lo.w, 1), 1, cols);
  const maxW = clamp(whole(hi.w, cols), minW, cols);
  const minH = Math.max(1, whole(lo.h, 1));
  const maxH = Math.max(minH, whole(hi.h, MAX_ROWS));
  const w = clamp(whole(r.w, 1), minW, maxW);
  const h = clamp(whole(r.h, 1), minH, maxH);
  const x = clamp(whole(r.x, 0), 0, cols - w);
  const y = clamp(whole(r.y, 0), 0, MAX_ROWS);
  return { x, y, w, h };
}

export function overlaps(a, b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

const sharesColumns = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w;

function settleOrder(items, anchor) {
  return items.slice().sort((a, b) => {
    const anchored = (b.id === anchor) - (a.id === anchor);
    if (anchor !== undefined && anchored !== 0) return anchored;
    return a.rect.y - b.rect.y || a.rect.x - b.rect.x || textOrder(a.id, b.id);
  });
}

// Where `rect` ends up when it moves down, from its own row, to just below
// the lowest bottom edge among the placed rects it overlaps, again and
// again, until it overlaps none (or the next edge would pass MAX_ROWS; it
// then stays where it is). Start rows that overlap a placed rect form
// open intervals; sweeping them in order of their start gives the same
// stops as testing every rect at every step.
function dropTo(rect, placed, limit) {
  const spans = [];
  for (const p of placed) {
    if (sharesColumns(rect, p)) spans.push([p.y - rect.h, p.y + p.h]);
  }
  spans.sort((a, b) => a[0] - b[0]);
  let y = rect.y;
  let reach = -Infinity;
  let i = 0;
  for (;;) {
    while (i < spans.length && spans[i][0] < y) reach = Math.max(reach, spans[i++][1]);
    if (reach <= y || reach > limit) return y;
    y = reach;
  }
}

export function resolveCollisions(items, columns, anchor) {
  const cols = Math.max(1, whole(columns, 1));
  const out = (Array.isArray(items) ? items : []).map((item) =>
    Object.assign({}, item, { rect: item.floating ? item.rect : normalizeRect(item.rect, cols) }),
  );
  const placed = [];
  for (const item of settleOrder(out, anchor)) {
    if (item.floating) continue;
    item.rect = Object.assign({}, item.rect, { y: dropTo(item.rect, placed, MAX_ROWS) });
    placed.push(item.rect);
  }
  return out;
}

export function placeAt(items, id, target, columns, min, max) {
  const list = Array.isArray(items) ? items : [];
  if (!list.some((item) => item.id === id)) return list.slice();
  const moved = list.map((item) =>
    item.id === id
      ? Object.assign({}, item, {
          rect: normalizeRect(target, columns, min, max),
        })
      : item,
  );
  return resolveCollisions(moved, columns, id);
}

export function firstFreeSlot(items, sizeWanted, columns) {
  const cols = Math.max(1, whole(columns, 1));
  const s = isObject(sizeWanted) ? sizeWanted : {};
  const w = clamp(whole(s.w, 1), 1, cols);
  const h = Math.max(1, whole(s.h, 1));
  const rects = (Array.isArray(items) ? items : []).filter((i) => !i.floating).map((i) => i.rect);
  const bottom = rects.reduce((lowest, r) => Math.max(lowest, r.y + r.h), 0);
  // The first free row at each column, then the earliest row, leftmost.
  let best = null;
  for (let x = 0; x <= cols - w; x++) {
    const y = dropTo({ x, y: 0, w, h }, rects, Infinity);
    if (y <= bottom && (best === null || y < best.y)) best = { x, y, w, h };
  }
  return best || { x: 0, y: bottom, w, h };
}

export function compactVertical(items, columns) {
  const cols = Math.max(1, whole(columns, 1));
  const out = (Array.isArray(items) ? items : []).map((item) => Object.assign({}, item));
  const placed = [];
  for (const item of settleOrder(out, undefined)) {
    if (item.floating) continue;
    const rect = normalizeRect(item.rect, cols);
    // It rises while the row above is free: up to the nearest bottom
    // edge of a placed rect above it in its columns.
    let top = 0;
    for (const p of placed) {
      if (sharesColumns(rect, p) && p.y < rect.y) top = Math.max(top, Math.min(p.y + p.h, rect.y));
    }
    item.rect = Object.assign(rect, { y: Math.min(top, rect.y) });
    placed.push(item.rect);
  }
  return out;
}

export function gridHeight(items, minRows) {
  const floor = minRows === undefined ? MIN_PAGE_ROWS : whole(minRows, MIN_PAGE_ROWS);
  const list = Array.isArray(items) ? items : [];
  return list.reduce((lowest, item) => Math.max(lowest, item.rect.y + item.rect.h), floor);
}

export function cellMetrics(containerWidth, columns, gap, rowHeight) {
  const cols = Math.max(1, whole(columns, 1));
  const g = Math.max(0, isFiniteNumber(gap) ? gap : 0);
  const width = isFiniteNumber(containerWidth) ? containerWidth : 0;
  return {
    cellW: Math.max(1, (width - g * (cols - 1)) / cols),
    cellH: Math.max(1, isFiniteNumber(rowHeight) ? rowHeight : 1),
    gap: g,
    columns: cols,
  };
}

// start + delta / (cell + gap), to the nearest whole cell.
const stepped = (start, delta, cell, gap) =>
  Math.round(start + (isFiniteNumber(delta) ? delta : 0) / (cell + gap)) + 0;

export function dragToRect(start, dx, dy, metrics) {
  return {
    x: Math.max(0, stepped(start.x, dx, metrics.cellW, metrics.gap)),
    y: Math.max(0, stepped(start.y, dy, metrics.cellH, metrics.gap)),
    w: start.w,
    h: start.h,
  };
}

export function resizeToRect(start, dx, dy, metrics, edge) {
  const rect = { x: start.x, y: start.y, w: start.w, h: start.h };
  if (edge === 'e' || edge === 'se') {
    rect.w = Math.max(1, stepped(start.w, dx, metrics.cellW, metrics.gap));
  }
  if (edge === 's' || edge === 'se') {
    rect.h = Math.max(1, stepped(start.h, dy, metrics.cellH, metrics.gap));
  }
  return rect;
}

export function nudge(start, direction, mode) {
  const rect = { x: start.x, y: start.y, w: start.w, h: start.h };
  const step = { left: ['x', -1], right: ['x', 1], up: ['y', -1], down: ['y', 1] }[direction];
  if (!step) return rect;
  if (mode === 'move') {
    rect[step[0]] = Math.max(0, rect[step[0]] + step[1]);
  } else {
    const key = step[0] === 'x' ? 'w' : 'h';
    rect[key] = Math.max(1, rect[key] + step[1]);
  }
  return rect;
}

// Pages and layout

export function pageById(env, pageId) {
  if (!isObject(env) || !Array.isArray(env.pages)) return null;
  return env.pages.find((p) => p.id === pageId) || null;
}

export function widgetsOnPage(env, pageId) {
  if (!isObject(env) || !Array.isArray(env.widgets)) return [];
  return env.widgets.filter((w) => w.pageId === pageId || w.pinned === true);
}

export function effectiveBackground(env, pageId) {
  const page = pageById(env, pageId);
  if (!page || !isObject(page.background) || page.background.kind === 'inherit') {
    return isObject(env) && isObject(env.background) ? env.background : { kind: 'none' };
  }
  return page.background;
}

const columnsFor = (page, profile) =>
  page.columns && isFiniteNumber(page.columns[profile])
    ? page.columns[profile]
    : COLUMN_LIMITS[profile].fallback;

// The page's own widgets, then pinned widgets of other pages placed in
// the first free slots, sorted by zIndex then id.
export function pageLayout(env, pageId, profile) {
  const page = pageById(env, pageId);
  if (!page || !COLUMN_LIMITS[profile]) return null;
  const cols = columnsFor(page, profile);
  const all = Array.isArray(env.widgets) ? env.widgets : [];
  const placed = [];
  for (const widget of all) {
    if (widget.pageId === pageId) {
      placed.push({
        widget,
        rect: widget.layout[profile],
        visiting: false,
        floating: widget.floating === true,
      });
    }
  }
  const visitors = all
    .filter((w) => w.pinned === true && w.pageId !== pageId)
    .sort((a, b) => textOrder(a.id, b.id));
  for (const widget of visitors) {
    const own = widget.layout[profile];
    const rect = widget.floating === true ? own : firstFreeSlot(placed, own, cols);
    placed.push({ widget, rect, visiting: true, floating: widget.floating === true });
  }
  return placed
    .map(({ widget, rect, visiting }) => ({ widget, rect, visiting }))
    .sort((a, b) => (a.widget.zIndex || 0) - (b.widget.zIndex || 0) || textOrder(a.widget.id, b.widget.id));
}
