// The environment core: what a phone's home-screen layout is, and the only
// way it changes. This module is its public face; the parts are
//   - home_values: constants, helpers and the value tests (theme colours,
//     local images);
//   - home_theme: tokens, presets, sanitizeTheme and resolveTheme;
//   - home_widgets: the widget catalogue and registry, settings, channels and
//     sources;
//   - home_grid: grid arithmetic and page layout with pinned visitors;
//   - home_document: the default environment, the validator that repairs a
//     stored document and reports each repair in a sentence, the portable
//     file;
//   - home_store: the undoable store through which every edit goes.
//
// Everything here is pure data and pure functions over JSON-shaped values:
// nothing in a layout can act or make the page fetch anything. Contract:
// functions never throw on bad input (registry.register, which is called by
// code, not by data, is the exception).

export {
  ENV_SCHEMA_VERSION,
  ENV_CORE_BUILD,
  PROFILES,
  LIMITS,
  MIN_PAGE_ROWS,
  HISTORY_LIMIT,
  MAX_IMPORT_BYTES,
  PORTABLE_FORMAT,
  PLACEHOLDER_TYPE,
  BACKGROUND_FITS,
  BACKGROUND_POSITIONS,
  WIDGET_CATEGORIES,
  WIDGET_READS,
  isThemeColor,
  isLocalImage,
} from './home_values.mjs';
export {
  mix,
  alpha,
  THEME_TOKENS,
  THEME_PRESETS,
  DENSITIES,
  FONT_STACKS,
  defaultTheme,
  sanitizeTheme,
  resolveTheme,
} from './home_theme.mjs';
export {
  FIRST_PARTY_WIDGETS,
  createRegistry,
  createDefaultRegistry,
  defaultConfigFor,
  coerceConfig,
  selectReads,
  createSource,
} from './home_widgets.mjs';
export {
  normalizeRect,
  overlaps,
  resolveCollisions,
  placeAt,
  firstFreeSlot,
  compactVertical,
  gridHeight,
  cellMetrics,
  dragToRect,
  resizeToRect,
  nudge,
  pageById,
  widgetsOnPage,
  effectiveBackground,
  pageLayout,
} from './home_grid.mjs';
export {
  sanitizeBackground,
  defaultEnvironment,
  sanitizeEnvironment,
  exportEnvironment,
  serializeEnvironment,
  parseEnvironment,
} from './home_document.mjs';
export { createEnvStore } from './home_store.mjs';
