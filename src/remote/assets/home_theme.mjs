// Themes of the phone's home screen: the 18 colour tokens, the ten presets,
// densities and font stacks; sanitizeTheme keeps what a stored theme may
// hold, and resolveTheme turns a theme into CSS custom properties, with the
// followers and derived colours recomputed from overridden tokens.

import {
  clamp,
  deepFreeze,
  hasOwn,
  isFiniteNumber,
  isObject,
  isThemeColor,
  oneOf,
  storedNumber,
} from './home_values.mjs';

// Colours

// [r, g, b] of "#" with 3 or 6 hex digits, else null.
function parseHex(c) {
  if (typeof c !== 'string') return null;
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(c.trim());
  if (!m) return null;
  const hex = m[1].length === 3 ? m[1].replace(/./g, '$&$&') : m[1];
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

// Each channel a + (b - a) * t, rounded and clamped, as "#rrggbb"; null
// when a colour is not "#" with 3 or 6 hex digits.
export function mix(a, b, t) {
  const pa = parseHex(a);
  const pb = parseHex(b);
  if (!pa || !pb || !isFiniteNumber(t)) return null;
  return (
    '#' +
    pa
      .map((v, i) =>
        clamp(Math.round(v + (pb[i] - v) * t), 0, 255)
          .toString(16)
          .padStart(2, '0'),
      )
      .join('')
  );
}

export function alpha(c, a) {
  const p = parseHex(c);
  return p ? 'rgba(' + p.join(', ') + ', ' + a + ')' : null;
}

// WCAG relative luminance.
function luminance(c) {
  const p = parseHex(c);
  if (!p) return null;
  const [r, g, b] = p.map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const la = luminance(a);
  const lb = luminance(b);
  if (la === null || lb === null) return null;
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// The first step from c toward t (in twentieths) that reads on ground g at
// the given contrast ratio; t itself when none does.
function readableStep(c, t, g, ratio) {
  for (let i = 0; i <= 20; i++) {
    const step = mix(c, t, i / 20);
    const measured = step === null ? null : contrast(step, g);
    if (measured === null) return null;
    if (measured >= ratio) return step;
  }
  return mix(c, t, 1);
}

// Themes

export const THEME_TOKENS = deepFreeze([
  { token: '--c-void', label: 'Background', group: 'surface', help: 'The ground the environment sits on.' },
  { token: '--c-deck', label: 'Surface', group: 'surface', help: 'Widget and panel bodies.' },
  { token: '--c-panel', label: 'Chrome', group: 'surface', help: 'Headers, docks, rails.' },
  { token: '--c-raised', label: 'Control', group: 'surface', help: 'Inputs, buttons, chips.' },
  { token: '--c-hairline', label: 'Border', group: 'surface' },
  { token: '--c-edge', label: 'Strong border', group: 'surface' },
  { token: '--c-steel', label: 'Structure', group: 'surface', help: 'Registration marks and rules.' },
  { token: '--c-signal', label: 'Text', group: 'text' },
  { token: '--c-trace', label: 'Muted text', group: 'text' },
  { token: '--c-ghost', label: 'Faint text', group: 'text' },
  {
    token: '--c-ember',
    label: 'Accent',
    group: 'accent',
    help: 'Marks what is live. Re-tints the whole accent family.',
  },
  {
    token: '--c-ember-hi',
    label: 'Accent bright',
    group: 'accent',
    help: 'The hot step of the accent: focus edges, the live rail.',
  },
  { token: '--c-ember-lit', label: 'Accent text', group: 'accent', help: 'The readable step of the accent.' },
  { token: '--c-verified', label: 'Verified', group: 'signal' },
  { token: '--c-caution', label: 'Caution', group: 'signal' },
  {
    token: '--c-alert',
    label: 'Alert',
    group: 'signal',
    help: 'The approval gate, failures, failed verification.',
  },
  {
    token: '--c-alert-text',
    label: 'Alert text',
    group: 'signal',
    help: 'The readable step — anything an alert is READ from.',
  },
  {
    token: '--c-alert-dim',
    label: 'Alert edge',
    group: 'signal',
    help: 'Borders around a failure. Never text.',
  },
]);
const TOKEN_NAMES = THEME_TOKENS.map((t) => t.token);

const PRESET_HEADS = [
  ['nebula', 'Kyv', 'dark', "Deep navy and electric blue. The design system's identity."],
  ['kyv', 'EMBER', 'dark', 'Wine-black and a single ember. The earlier identity.'],
  ['midnight', 'MIDNIGHT', 'dark', 'The same machine, cooled. Ink-blue surfaces, ice accent.'],
  ['light', 'LIGHT', 'light', 'Paper and ink. For a bright room, not for a dark identity.'],
  ['daylight', 'DAYLIGHT', 'light', 'The Kyv identity in a bright room. Same blue, paper ground.'],
  ['terminal', 'TERMINAL', 'dark', 'Phosphor on black. Everything reads as machine output.'],
  ['minimal', 'MINIMAL', 'dark', 'Greyscale, one quiet accent. Nothing competes for attention.'],
  ['neon', 'NEON', 'dark', 'Hot cyan on true black. The instrument panel, lit.'],
  ['amethyst', 'AMETHYST', 'dark', 'Violet ground, orchid accent. Warm without going red.'],
  ['obsidian', 'OBSIDIAN', 'dark', 'True black and cold steel. Nothing warm anywhere.'],
];
// One row per token, one colour per preset in PRESET_HEADS order.
const PRESET_COLOUR_ROWS = [
  ['--c-void', '#050818 #030203 #01030a #e9e6e4 #e6e9f0 #000000 #0a0a0a #000308 #0a0614 #000000'],
  ['--c-deck', '#0a0f24 #070306 #050912 #f7f5f4 #f7f8fc #040604 #101010 #04070f #120a22 #08090b'],
  ['--c-panel', '#0d1430 #0d0407 #070d1a #f1eeec #eff1f7 #050a05 #141414 #060b16 #170d2c #0c0e12'],
  ['--c-raised', '#131c3d #16060a #0d1524 #e7e2e0 #e2e6f0 #0a120a #1b1b1b #0b1220 #1f1440 #14171d'],
  ['--c-hairline', '#1e2a52 #1c0a10 #131c2e #d6cfcc #ced5e4 #121f12 #242424 #16203a #2a1c52 #1e222a'],
  ['--c-edge', '#2e4080 #3a1a22 #26364f #b4a8a4 #98a4bf #1f3a1f #3a3a3a #2a3c66 #48317f #333a46'],
  ['--c-steel', '#4a5478 #4a4045 #41505f #8b807c #5f6b85 #3f4a3f #4f4f4f #46557a #6a5b91 #59616f'],
  ['--c-signal', '#e8eeff #f2eaea #e8eef7 #1a1416 #0d1226 #d6f5d6 #ededed #eaf6ff #f0e9ff #e6e9ee'],
  ['--c-trace', '#a8b4d8 #a89599 #95a3b8 #5c5054 #3b4560 #7fae7f #9a9a9a #9fc4dd #bcaadd #a7aeba'],
  ['--c-ghost', '#8592b8 #93797d #76859b #655b5f #525d78 #5f8a5f #8a8a8a #84a9c6 #9c8ac2 #8b93a1'],
  ['--c-ember', '#3b82f6 #c21f35 #3d7dff #a3122a #1d5ed0 #2fe06a #9a9a9a #00e5ff #a855f7 #8aa4c8'],
  ['--c-ember-hi', '#5b9dff #e02a3f #5c93ff #c21f35 #1749a8 #54ff8b #d4d4d4 #5ef4ff #c084fc #b3c7e6'],
  ['--c-ember-lit', '#7dd3fc #f2556a #8fb6ff #8f1020 #12408f #7dffab #c9c9c9 #7df0ff #d8b4fe #c6d8f0'],
  ['--c-verified', '#22c55e #8fa79b #8fa79b #3f6152 #1c6440 #9fbf9f #8b968f #00d68f #34d399 #7f9e8c'],
  ['--c-caution', '#f59e0b #d9922e #d9a22e #7d4e0c #7d5107 #e0c02f #b39355 #ffc400 #fbbf24 #c9a961'],
  ['--c-alert', '#ef4444 #ef4444 #ef4444 #c81e1e #c81e1e #ff3b3b #ef4444 #ff2d55 #ef4444 #ef4444'],
  ['--c-alert-text', '#fca5a5 #fca5a5 #fca5a5 #7f1d1d #8f1616 #ff9b9b #fca5a5 #ff9db0 #fca5a5 #fca5a5'],
  ['--c-alert-dim', '#7f1d1d #7f1d1d #7f1d1d #d98a8a #dfa2a2 #7f1d1d #7f1d1d #7a0c22 #7f1d1d #7f1d1d'],
];
// Derived values a preset pins instead of computing them.
const PINNED = {
  nebula: {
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
    '--c-bone-dim': '#5c6790',
    '--c-white': '#fbfcff',
    '--c-silver': '#b6c1e0',
  },
};

export const THEME_PRESETS = deepFreeze(
  PRESET_HEADS.map(([id, name, scheme, description], column) => {
    const colors = {};
    for (const [token, row] of PRESET_COLOUR_ROWS) colors[token] = row.split(' ')[column];
    const preset = { id, name, scheme, description, colors };
    if (PINNED[id]) preset.pinned = PINNED[id];
    return preset;
  }),
);
const PRESETS_BY_ID = new Map(THEME_PRESETS.map((p) => [p.id, p]));
const SYSTEM_PRESETS = { dark: 'nebula', light: 'daylight' };

export const DENSITIES = deepFreeze([
  { id: 'compact', scale: 0.75 },
  { id: 'cozy', scale: 1 },
  { id: 'spacious', scale: 1.35 },
]);
const DENSITY_SCALE = new Map(DENSITIES.map((d) => [d.id, d.scale]));

const fontStack = (families) => families.map((f) => (f.includes(' ') ? '"' + f + '"' : f)).join(', ');
export const FONT_STACKS = deepFreeze({
  system: fontStack([
    'Segoe UI Variable Text',
    'Segoe UI',
    'system-ui',
    '-apple-system',
    'Roboto',
    'Helvetica Neue',
    'Arial',
    'sans-serif',
  ]),
  mono: fontStack([
    'ui-monospace',
    'Cascadia Mono',
    'Cascadia Code',
    'SFMono-Regular',
    'SF Mono',
    'Consolas',
    'Liberation Mono',
    'Menlo',
    'monospace',
  ]),
  rounded: fontStack([
    'Segoe UI Variable Display',
    'SF Pro Rounded',
    'ui-rounded',
    'Nunito',
    'system-ui',
    'sans-serif',
  ]),
  serif: fontStack([
    'Iowan Old Style',
    'Palatino Linotype',
    'Palatino',
    'Georgia',
    'Times New Roman',
    'serif',
  ]),
});

const THEME_BASES = ['chosen', 'system'];
const THEME_MOTIONS = ['system', 'full', 'reduced'];

export function defaultTheme() {
  return {
    base: 'chosen',
    preset: 'nebula',
    tokens: {},
    density: 'cozy',
    fontFamily: 'system',
    fontScale: 1,
    radiusScale: 1,
    surfaceOpacity: 1,
    blur: 0,
    motion: 'system',
  };
}

// Overrides worth keeping: known token names with theme-colour values,
// trimmed, in token order.
function sanitizeTokens(raw) {
  const tokens = {};
  if (!isObject(raw)) return tokens;
  for (const name of TOKEN_NAMES) {
    if (hasOwn(raw, name) && isThemeColor(raw[name])) tokens[name] = raw[name].trim();
  }
  return tokens;
}

export function sanitizeTheme(raw) {
  const theme = defaultTheme();
  if (!isObject(raw)) return theme;
  theme.base = oneOf(raw.base, THEME_BASES, theme.base);
  if (typeof raw.preset === 'string' && PRESETS_BY_ID.has(raw.preset)) theme.preset = raw.preset;
  theme.tokens = sanitizeTokens(raw.tokens);
  if (typeof raw.density === 'string' && DENSITY_SCALE.has(raw.density)) {
    theme.density = raw.density;
  }
  if (typeof raw.fontFamily === 'string' && hasOwn(FONT_STACKS, raw.fontFamily)) {
    theme.fontFamily = raw.fontFamily;
  }
  theme.fontScale = storedNumber(raw.fontScale, 0.75, 2, theme.fontScale);
  theme.radiusScale = storedNumber(raw.radiusScale, 0, 4, theme.radiusScale);
  theme.surfaceOpacity = storedNumber(raw.surfaceOpacity, 0, 1, theme.surfaceOpacity);
  theme.blur = storedNumber(raw.blur, 0, 40, theme.blur);
  theme.motion = oneOf(raw.motion, THEME_MOTIONS, theme.motion);
  return theme;
}

// Tokens recomputed from their sources when a source is overridden and
// they are not: [token, colour, toward, ground, contrast ratio].
const FOLLOWERS = [
  ['--c-ember-hi', '--c-ember', '--c-signal', '--c-deck', 3],
  ['--c-ember-lit', '--c-ember', '--c-signal', '--c-deck', 4.5],
  ['--c-alert-text', '--c-alert', '--c-signal', '--c-deck', 4.5],
];
// Derived values after the 18 tokens: [name, sources, computation].
const DERIVED = [
  ['--c-ember-ash', ['--c-ember', '--c-void'], (p) => mix(p['--c-ember'], p['--c-void'], 0.55)],
  ['--c-ember-low', ['--c-ember', '--c-void'], (p) => mix(p['--c-ember'], p['--c-void'], 0.22)],
  ['--c-ember-deep', ['--c-ember', '--c-void'], (p) => mix(p['--c-ember'], p['--c-void'], 0.35)],
  ['--c-ember-dim', ['--c-ember', '--c-void'], (p) => mix(p['--c-ember'], p['--c-void'], 0.52)],
  ['--c-ember-wash', ['--c-ember'], (p) => alpha(p['--c-ember'], 0.08)],
  ['--c-ember-bloom', ['--c-ember'], (p) => alpha(p['--c-ember'], 0.22)],
  ['--c-raised-hi', ['--c-raised', '--c-signal'], (p) => mix(p['--c-raised'], p['--c-signal'], 0.1)],
  ['--c-steel-dim', ['--c-steel', '--c-void'], (p) => mix(p['--c-steel'], p['--c-void'], 0.62)],
  ['--c-verified-dim', ['--c-verified', '--c-void'], (p) => mix(p['--c-verified'], p['--c-void'], 0.7)],
  ['--c-caution-dim', ['--c-caution', '--c-void'], (p) => mix(p['--c-caution'], p['--c-void'], 0.68)],
  ['--c-caution-wash', ['--c-caution', '--c-void'], (p) => mix(p['--c-caution'], p['--c-void'], 0.93)],
  ['--c-alert-wash', ['--c-alert', '--c-void'], (p) => mix(p['--c-alert'], p['--c-void'], 0.93)],
  ['--c-bone', ['--c-signal'], (p) => p['--c-signal']],
  ['--c-bone-dim', ['--c-signal', '--c-void'], (p) => mix(p['--c-signal'], p['--c-void'], 0.62)],
  [
    '--c-white',
    ['--c-signal', '--c-void'],
    (p) => {
      const ground = luminance(p['--c-void']);
      if (ground === null) return null;
      return mix(p['--c-signal'], ground > 0.5 ? '#000000' : '#ffffff', 0.4);
    },
  ],
  ['--c-silver', ['--c-trace', '--c-signal'], (p) => mix(p['--c-trace'], p['--c-signal'], 0.3)],
];

// The 18 tokens of a preset under overrides, their followers and the
// derived values.
function presetPalette(preset, overrides) {
  const palette = {};
  const overridden = new Set();
  for (const name of TOKEN_NAMES) {
    const value = isObject(overrides) && hasOwn(overrides, name) ? overrides[name] : undefined;
    if (isThemeColor(value)) {
      palette[name] = value.trim();
      overridden.add(name);
    } else {
      palette[name] = preset.colors[name];
    }
  }
  for (const [name, colour, toward, ground, ratio] of FOLLOWERS) {
    if (overridden.has(name) || ![colour, toward, ground].some((s) => overridden.has(s))) {
      continue;
    }
    const step = readableStep(palette[colour], palette[toward], palette[ground], ratio);
    if (isThemeColor(step)) palette[name] = step;
  }
  for (const [name, sources, compute] of DERIVED) {
    const pinned = preset.pinned ? preset.pinned[name] : undefined;
    if (isThemeColor(pinned) && !sources.some((s) => overridden.has(s))) {
      palette[name] = pinned;
      continue;
    }
    const value = compute(palette);
    if (value !== null && value !== undefined) palette[name] = value;
  }
  return palette;
}

const px = (v) => Math.round(v * 100) / 100 + 'px';

// A theme (and optionally the system's scheme, "light" or "dark") as CSS
// custom properties.
export function resolveTheme(theme, scheme) {
  const t = defaultTheme();
  if (isObject(theme)) {
    for (const key of Object.keys(t)) {
      if (theme[key] !== undefined) t[key] = theme[key];
    }
  }
  const vars = {};
  if (t.base === 'system') {
    if (scheme === 'light' || scheme === 'dark') {
      Object.assign(vars, presetPalette(PRESETS_BY_ID.get(SYSTEM_PRESETS[scheme]), null));
    } else {
      const palette = presetPalette(THEME_PRESETS[0], null);
      for (const name of Object.keys(palette)) {
        vars[name] = 'var(--sys-' + name.slice(4) + ', ' + palette[name] + ')';
      }
    }
    vars['--scheme'] = 'light dark';
  } else {
    const preset = PRESETS_BY_ID.get(t.preset) || THEME_PRESETS[0];
    Object.assign(vars, presetPalette(preset, t.tokens));
    vars['--scheme'] = preset.scheme;
  }
  const density = DENSITY_SCALE.get(t.density) || 1;
  [4, 8, 12, 16, 20, 28].forEach((v, i) => {
    vars['--sp-' + (i + 1)] = px(v * density);
  });
  const fontScale = storedNumber(t.fontScale, 0.75, 2, 1);
  const sizes = [
    ['micro', 10],
    ['meta', 11],
    ['data', 12.5],
    ['base', 13],
    ['prose', 13.5],
    ['lead', 15],
  ];
  for (const [name, v] of sizes) vars['--fs-' + name] = px(v * fontScale);
  const radius = storedNumber(t.radiusScale, 0, 4, 1);
  vars['--r-1'] = px(2 * radius);
  vars['--r-2'] = px(3 * radius);
  vars['--cut'] = px(10 * radius);
  vars['--f-sans'] =
    typeof t.fontFamily === 'string' && hasOwn(FONT_STACKS, t.fontFamily)
      ? FONT_STACKS[t.fontFamily]
      : FONT_STACKS.system;
  if (t.motion === 'reduced') {
    for (const name of ['--dur-1', '--dur-2', '--dur-3', '--dur-breath']) {
      vars[name] = '0.01ms';
    }
  }
  vars['--env-surface-alpha'] = String(storedNumber(t.surfaceOpacity, 0, 1, 1));
  vars['--env-blur'] = px(storedNumber(t.blur, 0, 40, 0));
  vars['--env-gap'] = px(8 * density);
  vars['--env-cell'] = px(76 * density);
  return vars;
}
