// The environment core's constants, the small helpers every part of it uses,
// and the two value tests that keep a layout from reaching outside the phone:
// theme colours and local images (a wallpaper is a data URL or nothing).
// Exported constants are frozen.

// ---------------------------------------------------------------------
// Constants

export const ENV_SCHEMA_VERSION = 1;
export const ENV_CORE_BUILD = '1';
export const PROFILES = deepFreeze(['desktop', 'mobile']);
export const LIMITS = deepFreeze({
  pageNameMax: 48,
  pages: 32,
  widgets: 500,
  columnsDesktopMax: 24,
  columnsMobileMax: 8,
  imageBytes: 6000000,
  blurMax: 64,
});
export const MIN_PAGE_ROWS = 6;
export const MAX_ROWS = 512;
export const HISTORY_LIMIT = 50;
export const MAX_IMPORT_BYTES = 24000000;
export const PORTABLE_FORMAT = 'kyv.environment';
export const PLACEHOLDER_TYPE = 'kyv.unavailable';
export const BACKGROUND_FITS = deepFreeze(['cover', 'contain', 'tile', 'center']);
export const BACKGROUND_POSITIONS = deepFreeze(['center', 'top', 'bottom', 'left', 'right']);
export const WIDGET_CATEGORIES = deepFreeze([
  'KYV',
  'TASKS',
  'SYSTEM',
  'DEVELOPMENT',
  'INFORMATION',
  'PERSONAL',
  'UTILITY',
]);
export const WIDGET_READS = deepFreeze([
  'clock',
  'tasks',
  'activeTask',
  'approvals',
  'connection',
  'session',
  'system',
  'environment',
]);
export const COLUMN_LIMITS = deepFreeze({
  desktop: { max: 24, fallback: 12 },
  mobile: { max: 8, fallback: 4 },
});
export const LABEL_MAX = 120;

// Small helpers

export const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);
export const nonBlank = (v) => typeof v === 'string' && v.trim() !== '';
export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
export const textOrder = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// v (or Number(v) when it is not a number) rounded; the fallback when that
// is not finite.
export function whole(v, fallback) {
  const rounded = Math.round(typeof v === 'number' ? v : Number(v));
  return Number.isFinite(rounded) ? rounded + 0 : fallback;
}

// A stored number kept within lo..hi, or the fallback when it is not a
// finite number; `integer` rounds it first.
export function storedNumber(v, lo, hi, fallback, integer) {
  if (!isFiniteNumber(v)) return fallback;
  return clamp(integer ? Math.round(v) + 0 : v, lo, hi);
}

export const oneOf = (v, allowed, fallback) => (allowed.includes(v) ? v : fallback);

// The first n characters (Unicode scalar values) of s.
export function cutChars(s, n) {
  if (s.length <= n) return s;
  const chars = Array.from(s);
  return chars.length <= n ? s : chars.slice(0, n).join('');
}

// Control characters (below 32, and 127) removed, trimmed, cut to max.
export function cleanName(v, max) {
  if (typeof v !== 'string') return '';
  // eslint-disable-next-line no-control-regex -- control characters are what it removes
  return cutChars(v.replace(/[\u0000-\u001f\u007f]/g, '').trim(), max);
}

export function deepFreeze(v) {
  if (v !== null && typeof v === 'object' && !Object.isFrozen(v)) {
    Object.freeze(v);
    for (const key of Object.keys(v)) deepFreeze(v[key]);
  }
  return v;
}

// A fresh copy of a JSON-shaped value (functions and undefined dropped).
export function copyJson(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

// Value tests

const RGB_CHANNEL = '\\s*\\d{1,3}\\s*';
const RGB_ALPHA = '\\s*(?:0|1|0?\\.\\d{1,3})\\s*';
const THEME_COLOR = new RegExp(
  '^(?:#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})' +
    '|rgba?\\(' +
    RGB_CHANNEL +
    ',' +
    RGB_CHANNEL +
    ',' +
    RGB_CHANNEL +
    '(?:,' +
    RGB_ALPHA +
    ')?\\))$',
  'i',
);
const LOCAL_IMAGE = /^data:image\/(?:png|jpeg|jpg|gif|webp|avif|bmp);base64,[A-Za-z0-9+/]*={0,2}$/;

export function isThemeColor(v) {
  if (typeof v !== 'string') return false;
  const text = v.trim();
  return text.length >= 1 && text.length <= 32 && THEME_COLOR.test(text);
}

export function isLocalImage(v) {
  return typeof v === 'string' && v.length <= LIMITS.imageBytes && LOCAL_IMAGE.test(v);
}
