/* Kyv environment core: what a phone's home-screen layout is, and the only way
 * it changes.
 *
 * A plain script (no modules, no imports) that defines one global, KyvEnv. The
 * phone page receives it in place of its marker at start-up; the page's own
 * script reads KyvEnv off the global object. Everything here is pure data and
 * pure functions over JSON-shaped values: nothing in a layout can act or make
 * the page fetch anything (a wallpaper is a local data URL or nothing).
 *
 * What it holds, in file order:
 *   - constants and value tests (theme colours, local images);
 *   - themes: tokens, presets, sanitizeTheme and resolveTheme (a theme to CSS
 *     custom properties, with derived colours recomputed from overrides);
 *   - the widget catalogue and the registry (register, get, resolve, list,
 *     search), configuration defaults and coercion, channel selection, sources;
 *   - grid arithmetic (normalize, collisions, free slots, compaction, drag and
 *     resize in cells) and page layout with pinned visitors;
 *   - sanitizeEnvironment, the validator that repairs a stored document and
 *     reports each repair in a sentence; the portable file (export, parse);
 *   - createEnvStore: every edit is an action that is refused with a reason or
 *     applied whole, with undo and redo (50 steps, coalesced gestures).
 *
 * Contract: functions never throw on bad input (registry.register, which is
 * called by code, not by data, is the exception); documents handed out by the
 * store are frozen and shared between states, so nothing can edit history.
 * The file must never contain the sequence that ends an HTML script element
 * or opens an HTML comment, since it is spliced into one. */
(function (root) {
    'use strict';

    // ---------------------------------------------------------------------
    // Constants

    const ENV_SCHEMA_VERSION = 1;
    const ENV_CORE_BUILD = '1';
    const PROFILES = ['desktop', 'mobile'];
    const LIMITS = {
        pageNameMax: 48,
        pages: 32,
        widgets: 500,
        columnsDesktopMax: 24,
        columnsMobileMax: 8,
        imageBytes: 6000000,
        blurMax: 64,
    };
    const MIN_PAGE_ROWS = 6;
    const MAX_ROWS = 512;
    const HISTORY_LIMIT = 50;
    const MAX_IMPORT_BYTES = 24000000;
    const PORTABLE_FORMAT = 'kyv.environment';
    const PLACEHOLDER_TYPE = 'kyv.unavailable';
    const BACKGROUND_FITS = ['cover', 'contain', 'tile', 'center'];
    const BACKGROUND_POSITIONS = ['center', 'top', 'bottom', 'left', 'right'];
    const WIDGET_CATEGORIES =
        ['KYV', 'TASKS', 'SYSTEM', 'DEVELOPMENT', 'INFORMATION', 'PERSONAL', 'UTILITY'];
    const WIDGET_READS = ['clock', 'tasks', 'activeTask', 'approvals', 'connection', 'session',
                          'system', 'environment'];
    const COLUMN_LIMITS = {desktop: {max: 24, fallback: 12}, mobile: {max: 8, fallback: 4}};
    const LABEL_MAX = 120;

    // ---------------------------------------------------------------------
    // Small helpers

    const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
    const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
    const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);
    const nonBlank = (v) => typeof v === 'string' && v.trim() !== '';
    const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
    const textOrder = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

    // v (or Number(v) when it is not a number) rounded; the fallback when that
    // is not finite.
    function whole(v, fallback) {
        const rounded = Math.round(typeof v === 'number' ? v : Number(v));
        return Number.isFinite(rounded) ? rounded + 0 : fallback;
    }

    // A stored number kept within lo..hi, or the fallback when it is not a
    // finite number; `integer` rounds it first.
    function storedNumber(v, lo, hi, fallback, integer) {
        if (!isFiniteNumber(v)) return fallback;
        return clamp(integer ? Math.round(v) + 0 : v, lo, hi);
    }

    const oneOf = (v, allowed, fallback) => (allowed.includes(v) ? v : fallback);

    // The first n characters (Unicode scalar values) of s.
    function cutChars(s, n) {
        if (s.length <= n) return s;
        const chars = Array.from(s);
        return chars.length <= n ? s : chars.slice(0, n).join('');
    }

    // Control characters (below 32, and 127) removed, trimmed, cut to max.
    function cleanName(v, max) {
        if (typeof v !== 'string') return '';
        return cutChars(v.replace(/[\u0000-\u001f\u007f]/g, '').trim(), max);
    }

    function deepFreeze(v) {
        if (v !== null && typeof v === 'object' && !Object.isFrozen(v)) {
            Object.freeze(v);
            for (const key of Object.keys(v)) deepFreeze(v[key]);
        }
        return v;
    }

    // A fresh copy of a JSON-shaped value (functions and undefined dropped).
    function copyJson(v) {
        return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
    }

    // ---------------------------------------------------------------------
    // Value tests

    const RGB_CHANNEL = '\\s*\\d{1,3}\\s*';
    const RGB_ALPHA = '\\s*(?:0|1|0?\\.\\d{1,3})\\s*';
    const THEME_COLOR = new RegExp('^(?:#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})' +
                                       '|rgba?\\(' + RGB_CHANNEL + ',' + RGB_CHANNEL + ',' +
                                       RGB_CHANNEL + '(?:,' + RGB_ALPHA + ')?\\))$',
                                   'i');
    const LOCAL_IMAGE = /^data:image\/(?:png|jpeg|jpg|gif|webp|avif|bmp);base64,[A-Za-z0-9+/]*={0,2}$/;

    function isThemeColor(v) {
        if (typeof v !== 'string') return false;
        const text = v.trim();
        return text.length >= 1 && text.length <= 32 && THEME_COLOR.test(text);
    }

    function isLocalImage(v) {
        return typeof v === 'string' && v.length <= LIMITS.imageBytes && LOCAL_IMAGE.test(v);
    }

    // ---------------------------------------------------------------------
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
    function mix(a, b, t) {
        const pa = parseHex(a);
        const pb = parseHex(b);
        if (!pa || !pb || !isFiniteNumber(t)) return null;
        return '#' + pa.map((v, i) => clamp(Math.round(v + (pb[i] - v) * t), 0, 255)
                                          .toString(16)
                                          .padStart(2, '0'))
                         .join('');
    }

    function alpha(c, a) {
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

    // ---------------------------------------------------------------------
    // Themes

    const THEME_TOKENS = [
        {token: '--c-void', label: 'Background', group: 'surface',
         help: 'The ground the environment sits on.'},
        {token: '--c-deck', label: 'Surface', group: 'surface', help: 'Widget and panel bodies.'},
        {token: '--c-panel', label: 'Chrome', group: 'surface', help: 'Headers, docks, rails.'},
        {token: '--c-raised', label: 'Control', group: 'surface', help: 'Inputs, buttons, chips.'},
        {token: '--c-hairline', label: 'Border', group: 'surface'},
        {token: '--c-edge', label: 'Strong border', group: 'surface'},
        {token: '--c-steel', label: 'Structure', group: 'surface',
         help: 'Registration marks and rules.'},
        {token: '--c-signal', label: 'Text', group: 'text'},
        {token: '--c-trace', label: 'Muted text', group: 'text'},
        {token: '--c-ghost', label: 'Faint text', group: 'text'},
        {token: '--c-ember', label: 'Accent', group: 'accent',
         help: 'Marks what is live. Re-tints the whole accent family.'},
        {token: '--c-ember-hi', label: 'Accent bright', group: 'accent',
         help: 'The hot step of the accent: focus edges, the live rail.'},
        {token: '--c-ember-lit', label: 'Accent text', group: 'accent',
         help: 'The readable step of the accent.'},
        {token: '--c-verified', label: 'Verified', group: 'signal'},
        {token: '--c-caution', label: 'Caution', group: 'signal'},
        {token: '--c-alert', label: 'Alert', group: 'signal',
         help: 'The approval gate, failures, failed verification.'},
        {token: '--c-alert-text', label: 'Alert text', group: 'signal',
         help: 'The readable step — anything an alert is READ from.'},
        {token: '--c-alert-dim', label: 'Alert edge', group: 'signal',
         help: 'Borders around a failure. Never text.'},
    ];
    const TOKEN_NAMES = THEME_TOKENS.map((t) => t.token);

    const PRESET_HEADS = [
        ['nebula', 'Kyv', 'dark', 'Deep navy and electric blue. The design system\'s identity.'],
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

    const THEME_PRESETS = PRESET_HEADS.map(([id, name, scheme, description], column) => {
        const colors = {};
        for (const [token, row] of PRESET_COLOUR_ROWS) colors[token] = row.split(' ')[column];
        const preset = {id, name, scheme, description, colors};
        if (PINNED[id]) preset.pinned = PINNED[id];
        return preset;
    });
    const PRESETS_BY_ID = new Map(THEME_PRESETS.map((p) => [p.id, p]));
    const SYSTEM_PRESETS = {dark: 'nebula', light: 'daylight'};

    const DENSITIES = [
        {id: 'compact', scale: 0.75},
        {id: 'cozy', scale: 1},
        {id: 'spacious', scale: 1.35},
    ];
    const DENSITY_SCALE = new Map(DENSITIES.map((d) => [d.id, d.scale]));

    const fontStack = (families) =>
        families.map((f) => (f.includes(' ') ? '"' + f + '"' : f)).join(', ');
    const FONT_STACKS = {
        system: fontStack(['Segoe UI Variable Text', 'Segoe UI', 'system-ui', '-apple-system',
                           'Roboto', 'Helvetica Neue', 'Arial', 'sans-serif']),
        mono: fontStack(['ui-monospace', 'Cascadia Mono', 'Cascadia Code', 'SFMono-Regular',
                         'SF Mono', 'Consolas', 'Liberation Mono', 'Menlo', 'monospace']),
        rounded: fontStack(['Segoe UI Variable Display', 'SF Pro Rounded', 'ui-rounded', 'Nunito',
                            'system-ui', 'sans-serif']),
        serif: fontStack(['Iowan Old Style', 'Palatino Linotype', 'Palatino', 'Georgia',
                          'Times New Roman', 'serif']),
    };

    const THEME_BASES = ['chosen', 'system'];
    const THEME_MOTIONS = ['system', 'full', 'reduced'];

    function defaultTheme() {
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

    function sanitizeTheme(raw) {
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
        ['--c-raised-hi', ['--c-raised', '--c-signal'],
         (p) => mix(p['--c-raised'], p['--c-signal'], 0.1)],
        ['--c-steel-dim', ['--c-steel', '--c-void'], (p) => mix(p['--c-steel'], p['--c-void'], 0.62)],
        ['--c-verified-dim', ['--c-verified', '--c-void'],
         (p) => mix(p['--c-verified'], p['--c-void'], 0.7)],
        ['--c-caution-dim', ['--c-caution', '--c-void'],
         (p) => mix(p['--c-caution'], p['--c-void'], 0.68)],
        ['--c-caution-wash', ['--c-caution', '--c-void'],
         (p) => mix(p['--c-caution'], p['--c-void'], 0.93)],
        ['--c-alert-wash', ['--c-alert', '--c-void'], (p) => mix(p['--c-alert'], p['--c-void'], 0.93)],
        ['--c-bone', ['--c-signal'], (p) => p['--c-signal']],
        ['--c-bone-dim', ['--c-signal', '--c-void'], (p) => mix(p['--c-signal'], p['--c-void'], 0.62)],
        ['--c-white', ['--c-signal', '--c-void'], (p) => {
             const ground = luminance(p['--c-void']);
             if (ground === null) return null;
             return mix(p['--c-signal'], ground > 0.5 ? '#000000' : '#ffffff', 0.4);
         }],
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
    function resolveTheme(theme, scheme) {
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
        const sizes = [['micro', 10], ['meta', 11], ['data', 12.5], ['base', 13], ['prose', 13.5],
                       ['lead', 15]];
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

    // ---------------------------------------------------------------------
    // The widget catalogue

    const bool = (key, label, value) => ({key, label, kind: 'boolean', default: value});
    const num = (key, label, value, min, max, step) =>
        ({key, label, kind: 'number', default: value, min, max, step});
    const text = (key, label, value, maxLength, extra) =>
        Object.assign({key, label, kind: 'text', default: value, maxLength}, extra);
    const select = (key, label, value, options) => ({
        key,
        label,
        kind: 'select',
        default: value,
        options: options.map(([v, l]) => ({value: v, label: l})),
    });
    const size = (spec) => {
        const [w, h] = spec.split('x').map(Number);
        return {w, h};
    };

    // One catalogue entry: `on` is "desktop" or "both"; sizes are "WxH".
    function entry(e) {
        const definition = {
            type: e.type,
            name: e.name,
            description: e.description,
            icon: e.icon,
            category: e.category,
            defaultSize: {desktop: size(e.desktop), mobile: size(e.mobile)},
            minSize: size(e.min),
        };
        if (e.sizes) definition.sizes = e.sizes.map(([label, s]) => Object.assign(size(s), {label}));
        definition.config = e.config || [];
        definition.reads = e.reads || [];
        if (e.on === 'desktop') definition.platforms = ['desktop'];
        if (e.submits) definition.canSubmit = true;
        return definition;
    }

    const FIRST_PARTY_WIDGETS = [
        entry({
            type: 'kyv.briefing', name: 'Briefing', category: 'KYV', on: 'desktop', icon: '☀',
            desktop: '4x3', mobile: '4x3', min: '3x2',
            sizes: [['Small', '4x2'], ['Medium', '4x3'], ['Large', '6x4']], reads: ['approvals'],
            config: [bool('showGreeting', 'Show the greeting', true)],
            description: 'A greeting, and whether anything is actually waiting on you.',
        }),
        entry({
            type: 'kyv.console', name: 'Console', category: 'KYV', on: 'both', icon: '›',
            desktop: '8x10', mobile: '4x9', min: '3x4',
            sizes: [['Tall', '6x8'], ['Large', '8x10'], ['Full', '12x12']], submits: true,
            config: [bool('showComposer', 'Show composer', true),
                     bool('showEmptyState', 'Show the empty state', true)],
            description: 'The full conversation surface. Type here and Kyv answers.',
        }),
        entry({
            type: 'kyv.office', name: 'Virtual Office', category: 'KYV', on: 'desktop', icon: '▦',
            desktop: '6x6', mobile: '4x5', min: '3x3',
            sizes: [['Small', '4x4'], ['Medium', '6x6'], ['Large', '10x8']],
            config: [bool('showLabels', 'Show names and activity', true),
                     bool('showControls', 'Show the team controls', true),
                     num('pollMs', 'Refresh (ms)', 1000, 250, 10000, 250)],
            description: 'The team, drawn from real agent state. An idle team is drawn idle.',
        }),
        entry({
            type: 'kyv.team', name: 'Team', category: 'KYV', on: 'desktop', icon: '⚇',
            desktop: '10x10', mobile: '4x10', min: '4x6',
            sizes: [['Medium', '8x8'], ['Large', '10x10'], ['Full', '12x12']],
            description:
                'Create, configure and inspect agents and teams. Every number on it is a real count.',
        }),
        entry({
            type: 'kyv.studio', name: 'Personality Studio', category: 'KYV', on: 'desktop',
            icon: '✎', desktop: '8x10', mobile: '4x10', min: '4x6',
            sizes: [['Medium', '6x8'], ['Large', '8x10'], ['Full', '12x12']],
            description: 'Configure each agent individually. Cannot change what any of them may do.',
        }),
        entry({
            type: 'kyv.memory', name: 'Memory', category: 'KYV', on: 'desktop', icon: '◈',
            desktop: '8x8', mobile: '4x8', min: '4x4',
            sizes: [['Medium', '6x6'], ['Large', '8x8'], ['Full', '12x10']],
            description:
                'What an agent knows, where each piece came from, and who it has worked with.',
        }),
        entry({
            type: 'kyv.recall', name: 'What Kyv Knows', category: 'KYV', on: 'desktop', icon: '◇',
            desktop: '4x3', mobile: '4x3', min: '3x2',
            sizes: [['Small', '4x2'], ['Medium', '4x3'], ['Tall', '6x5']],
            config: [num('limit', 'Memories shown', 3, 1, 8, 1),
                     bool('showAge', 'Show when each was filed', true)],
            description: 'The memories Kyv ranks highest, and where each one came from.',
        }),
        entry({
            type: 'kyv.status', name: 'Kyv Status', category: 'KYV', on: 'both', icon: '◉',
            desktop: '4x2', mobile: '4x2', min: '2x1',
            sizes: [['Small', '2x1'], ['Medium', '4x2'], ['Large', '4x4']],
            reads: ['activeTask', 'session'],
            config: [bool('showSigil', 'Show the sigil', true),
                     bool('showState', 'Show the state line', true)],
            description: 'The sigil, and whether Kyv is idle, thinking or waiting on you.',
        }),
        entry({
            type: 'kyv.currentTask', name: 'Current Task', category: 'KYV', on: 'both', icon: '▶',
            desktop: '4x3', mobile: '4x3', min: '2x2', reads: ['activeTask'],
            config: [bool('showPlan', 'Show the plan', true)],
            description: 'What Kyv is doing right now, step by step.',
        }),
        entry({
            type: 'kyv.approvals', name: 'Approval Queue', category: 'KYV', on: 'both', icon: '⚑',
            desktop: '6x4', mobile: '4x4', min: '3x2', reads: ['approvals'], submits: true,
            description: 'Actions stopped for your decision. Deciding still goes through the gate.',
        }),
        entry({
            type: 'kyv.session', name: 'Active Session', category: 'KYV', on: 'both', icon: '◷',
            desktop: '4x2', mobile: '2x2', min: '2x1', reads: ['session'],
            config: [bool('compact', 'Compact', false)],
            description: 'Turns taken, refusals, approvals and how long Kyv has been up.',
        }),
        entry({
            type: 'kyv.tasks', name: 'Task History', category: 'TASKS', on: 'both', icon: '☰',
            desktop: '4x5', mobile: '4x5', min: '2x2',
            sizes: [['Medium', '4x4'], ['Tall', '4x8'], ['Large', '6x10']], reads: ['tasks'],
            config: [
                num('limit', 'Entries', 20, 1, 200, 1),
                select('filter', 'Show', 'all', [['all', 'Everything'], ['completed', 'Completed only'],
                                                 ['refused', 'Refused only'],
                                                 ['failed', 'Failed only'],
                                                 ['awaiting', 'Awaiting a decision']]),
                select('sort', 'Order', 'newest', [['newest', 'Newest first'],
                                                   ['oldest', 'Oldest first']]),
                bool('showTime', 'Show timestamps', true),
            ],
            description: 'Recent turns, with their outcome.',
        }),
        entry({
            type: 'kyv.reminders', name: 'Upcoming', category: 'TASKS', on: 'desktop', icon: '⏰',
            desktop: '4x3', mobile: '4x3', min: '2x2',
            sizes: [['Small', '3x2'], ['Medium', '4x3'], ['Tall', '4x5']],
            config: [num('limit', 'Reminders shown', 3, 1, 8, 1),
                     bool('showAction', 'Say what each one does', true)],
            description: 'The next few reminders: when each fires, and what firing does.',
        }),
        entry({
            type: 'kyv.activity', name: 'Activity', category: 'TASKS', on: 'both', icon: '▁▃▅',
            desktop: '6x3', mobile: '4x3', min: '3x2', reads: ['tasks', 'clock'],
            config: [select('window', 'Window', 'day', [['hour', 'Last hour'],
                                                         ['day', 'Last 24 hours'],
                                                         ['week', 'Last 7 days']])],
            description: 'Turns over the last stretch, as a bar per interval.',
        }),
        entry({
            type: 'kyv.readiness', name: 'Readiness', category: 'SYSTEM', on: 'desktop', icon: '✓',
            desktop: '4x3', mobile: '4x3', min: '3x2',
            sizes: [['Small', '4x2'], ['Medium', '4x3'], ['Tall', '5x5']],
            config: [bool('showModels', 'Show the configured models', true),
                     bool('showEndpoint', 'Show the endpoint', true)],
            description:
                'Which model Kyv is set to think with, and — when you ask — whether it answers.',
        }),
        entry({
            type: 'kyv.remote', name: 'Connection', category: 'SYSTEM', on: 'desktop', icon: '⇄',
            desktop: '4x3', mobile: '4x3', min: '2x2',
            config: [bool('showDevices', 'List paired devices', true)],
            description: 'The LAN transport: listening, paired devices, and refusals.',
        }),
        entry({
            type: 'env.stats', name: 'Environment', category: 'SYSTEM', on: 'both', icon: '▤',
            desktop: '4x2', mobile: '2x2', min: '2x1', reads: ['environment'],
            description: 'This environment: pages, widgets, and the theme in force.',
        }),
        entry({
            type: 'util.clock', name: 'Clock', category: 'INFORMATION', on: 'both', icon: '◴',
            desktop: '3x2', mobile: '2x2', min: '1x1',
            sizes: [['Tiny', '1x1'], ['Small', '2x2'], ['Medium', '4x3'], ['Huge', '6x5']],
            reads: ['clock'],
            config: [
                bool('hour24', '24-hour', false),
                bool('seconds', 'Show seconds', false),
                bool('showDate', 'Show the date', true),
                select('face', 'Face', 'mono', [['mono', 'Machine'], ['display', 'Engraved'],
                                                 ['plain', 'Plain']]),
            ],
            description: 'The time, at whatever size you want it.',
        }),
        entry({
            type: 'util.date', name: 'Date', category: 'INFORMATION', on: 'both', icon: '▦',
            desktop: '2x2', mobile: '2x2', min: '1x1', reads: ['clock'],
            config: [
                select('format', 'Format', 'long', [['long', 'Tuesday, 19 August'],
                                                    ['short', 'Tue 19 Aug'], ['iso', '2026-08-19']]),
                bool('showWeekday', 'Show the weekday', true),
            ],
            description: 'Today, spelled out.',
        }),
        entry({
            type: 'util.notes', name: 'Notes', category: 'PERSONAL', on: 'both', icon: '✍',
            desktop: '4x3', mobile: '4x3', min: '2x1',
            config: [
                text('title', 'Title', '', 40),
                text('body', 'Text', '', 4000, {multiline: true}),
                num('fontSize', 'Text size', 13, 9, 48, 1),
                select('align', 'Alignment', 'left', [['left', 'Left'], ['center', 'Centre'],
                                                      ['right', 'Right']]),
                select('face', 'Face', 'sans', [['sans', 'Prose'], ['mono', 'Machine']]),
            ],
            description: 'A scrap of text that stays where you put it.',
        }),
        entry({
            type: 'util.command', name: 'Quick Command', category: 'UTILITY', on: 'both', icon: '⏎',
            desktop: '3x1', mobile: '2x1', min: '1x1', reads: ['activeTask'], submits: true,
            config: [text('label', 'Button', 'Run', 24), text('text', 'Says', '', 400),
                     bool('confirm', 'Ask me first', true)],
            description:
                'One button that says one thing to Kyv. It is submitted exactly as if you typed it.',
        }),
        entry({
            type: 'util.shortcuts', name: 'Favourites', category: 'UTILITY', on: 'both', icon: '★',
            desktop: '4x2', mobile: '4x2', min: '2x1', submits: true,
            config: [
                text('title', 'Title', 'Favourites', 24),
                text('lines', 'One per line', '', 1200, {
                    multiline: true,
                    help: 'Each line becomes a button. Nothing runs until you press one, and every ' +
                              'gate still applies.',
                }),
                bool('confirm', 'Ask me first', true),
            ],
            description: 'A row of saved lines. Each one is submitted the same way typed input is.',
        }),
        entry({
            type: 'util.spacer', name: 'Spacer', category: 'UTILITY', on: 'both', icon: '⬚',
            desktop: '2x2', mobile: '1x1', min: '1x1',
            config: [bool('showOutline', 'Outline it in edit mode only', true),
                     text('label', 'Label', '', 24)],
            description:
                'Deliberate empty space. Holds a gap open so a layout stays the shape you made it.',
        }),
    ];

    const PLACEHOLDER = {
        type: PLACEHOLDER_TYPE,
        name: 'Widget unavailable',
        description: 'This layout references a widget this build does not provide. Its place is ' +
                         'held so nothing is lost.',
        icon: '?',
        category: 'UTILITY',
        defaultSize: {desktop: {w: 3, h: 2}, mobile: {w: 2, h: 2}},
        minSize: {w: 1, h: 1},
        config: [],
        reads: [],
    };

    // ---------------------------------------------------------------------
    // Registry

    function offeredOn(definition, profile) {
        return !profile || !Array.isArray(definition.platforms) ||
               definition.platforms.includes(profile);
    }

    function createRegistry() {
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
            const stored = deepFreeze(Object.assign(copyJson(definition), {
                config: copyJson(config),
                reads: reads.slice(),
            }));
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
            return list(profile).filter((d) => [d.type, d.name, d.description, d.category].some(
                                            (v) => typeof v === 'string' && v.toLowerCase().includes(q)));
        }

        return Object.freeze({register, get, resolve, list, byCategory, categories, search});
    }

    function createDefaultRegistry() {
        const registry = createRegistry();
        for (const definition of FIRST_PARTY_WIDGETS) registry.register(definition);
        return registry;
    }

    // The registry used where a caller names none.
    let sharedRegistry = null;
    function registryOr(registry) {
        if (registry) return registry;
        if (!sharedRegistry) sharedRegistry = createDefaultRegistry();
        return sharedRegistry;
    }

    // ---------------------------------------------------------------------
    // Configuration

    function configFields(definition) {
        return isObject(definition) && Array.isArray(definition.config) ? definition.config : [];
    }

    function defaultConfigFor(definition) {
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
                return Array.isArray(field.options) && field.options.some((o) => o.value === v)
                           ? v
                           : field.default;
            case 'color':
                return typeof v === 'string' && CONFIG_COLOR.test(v) ? v : field.default;
            default:
                return field.default;
        }
    }

    function coerceConfig(definition, raw) {
        const source = isObject(raw) ? raw : {};
        const config = {};
        for (const field of configFields(definition)) {
            config[field.key] = copyJson(coerceField(field, source));
        }
        return config;
    }

    function selectReads(definition, channels) {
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
    function createSource(initial, wire) {
        let value = initial;
        const listeners = new Set();  // holders, so one function may subscribe twice
        let stop = null;
        let wiring = 0;  // which start the live setter belongs to
        let live = false;

        function set(next) {
            if (Object.is(next, value)) return;
            value = next;
            for (const holder of [...listeners]) {
                try {
                    holder.listener(value);
                } catch (_) {
                    // One listener's failure is not the source's.
                }
            }
        }

        function subscribe(listener) {
            const holder = {listener};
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
                } catch (_) {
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
                    } catch (_) {
                        // Stopping is best effort.
                    }
                }
            };
        }

        return Object.freeze({get: () => value, set, subscribe});
    }

    // ---------------------------------------------------------------------
    // Grid arithmetic. An item is {id, rect: {x, y, w, h}, floating}.

    function normalizeRect(rect, columns, min, max) {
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
        return {x, y, w, h};
    }

    function overlaps(a, b) {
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

    function resolveCollisions(items, columns, anchor) {
        const cols = Math.max(1, whole(columns, 1));
        const out = (Array.isArray(items) ? items : []).map(
            (item) => Object.assign({}, item, {rect: item.floating ? item.rect : normalizeRect(item.rect, cols)}));
        const placed = [];
        for (const item of settleOrder(out, anchor)) {
            if (item.floating) continue;
            item.rect = Object.assign({}, item.rect, {y: dropTo(item.rect, placed, MAX_ROWS)});
            placed.push(item.rect);
        }
        return out;
    }

    function placeAt(items, id, target, columns, min, max) {
        const list = Array.isArray(items) ? items : [];
        if (!list.some((item) => item.id === id)) return list.slice();
        const moved = list.map((item) => (item.id === id ? Object.assign({}, item, {
            rect: normalizeRect(target, columns, min, max),
        })
                                                         : item));
        return resolveCollisions(moved, columns, id);
    }

    function firstFreeSlot(items, sizeWanted, columns) {
        const cols = Math.max(1, whole(columns, 1));
        const s = isObject(sizeWanted) ? sizeWanted : {};
        const w = clamp(whole(s.w, 1), 1, cols);
        const h = Math.max(1, whole(s.h, 1));
        const rects = (Array.isArray(items) ? items : []).filter((i) => !i.floating).map((i) => i.rect);
        const bottom = rects.reduce((lowest, r) => Math.max(lowest, r.y + r.h), 0);
        // The first free row at each column, then the earliest row, leftmost.
        let best = null;
        for (let x = 0; x <= cols - w; x++) {
            const y = dropTo({x, y: 0, w, h}, rects, Infinity);
            if (y <= bottom && (best === null || y < best.y)) best = {x, y, w, h};
        }
        return best || {x: 0, y: bottom, w, h};
    }

    function compactVertical(items, columns) {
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
            item.rect = Object.assign(rect, {y: Math.min(top, rect.y)});
            placed.push(item.rect);
        }
        return out;
    }

    function gridHeight(items, minRows) {
        const floor = minRows === undefined ? MIN_PAGE_ROWS : whole(minRows, MIN_PAGE_ROWS);
        const list = Array.isArray(items) ? items : [];
        return list.reduce((lowest, item) => Math.max(lowest, item.rect.y + item.rect.h), floor);
    }

    function cellMetrics(containerWidth, columns, gap, rowHeight) {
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

    function dragToRect(start, dx, dy, metrics) {
        return {
            x: Math.max(0, stepped(start.x, dx, metrics.cellW, metrics.gap)),
            y: Math.max(0, stepped(start.y, dy, metrics.cellH, metrics.gap)),
            w: start.w,
            h: start.h,
        };
    }

    function resizeToRect(start, dx, dy, metrics, edge) {
        const rect = {x: start.x, y: start.y, w: start.w, h: start.h};
        if (edge === 'e' || edge === 'se') {
            rect.w = Math.max(1, stepped(start.w, dx, metrics.cellW, metrics.gap));
        }
        if (edge === 's' || edge === 'se') {
            rect.h = Math.max(1, stepped(start.h, dy, metrics.cellH, metrics.gap));
        }
        return rect;
    }

    function nudge(start, direction, mode) {
        const rect = {x: start.x, y: start.y, w: start.w, h: start.h};
        const step = {left: ['x', -1], right: ['x', 1], up: ['y', -1], down: ['y', 1]}[direction];
        if (!step) return rect;
        if (mode === 'move') {
            rect[step[0]] = Math.max(0, rect[step[0]] + step[1]);
        } else {
            const key = step[0] === 'x' ? 'w' : 'h';
            rect[key] = Math.max(1, rect[key] + step[1]);
        }
        return rect;
    }

    // ---------------------------------------------------------------------
    // Pages and layout

    function pageById(env, pageId) {
        if (!isObject(env) || !Array.isArray(env.pages)) return null;
        return env.pages.find((p) => p.id === pageId) || null;
    }

    function widgetsOnPage(env, pageId) {
        if (!isObject(env) || !Array.isArray(env.widgets)) return [];
        return env.widgets.filter((w) => w.pageId === pageId || w.pinned === true);
    }

    function effectiveBackground(env, pageId) {
        const page = pageById(env, pageId);
        if (!page || !isObject(page.background) || page.background.kind === 'inherit') {
            return isObject(env) && isObject(env.background) ? env.background : {kind: 'none'};
        }
        return page.background;
    }

    const columnsFor = (page, profile) =>
        page.columns && isFiniteNumber(page.columns[profile]) ? page.columns[profile]
                                                              : COLUMN_LIMITS[profile].fallback;

    // The page's own widgets, then pinned widgets of other pages placed in
    // the first free slots, sorted by zIndex then id.
    function pageLayout(env, pageId, profile) {
        const page = pageById(env, pageId);
        if (!page || !COLUMN_LIMITS[profile]) return null;
        const cols = columnsFor(page, profile);
        const all = Array.isArray(env.widgets) ? env.widgets : [];
        const placed = [];
        for (const widget of all) {
            if (widget.pageId === pageId) {
                placed.push({widget, rect: widget.layout[profile], visiting: false,
                             floating: widget.floating === true});
            }
        }
        const visitors = all.filter((w) => w.pinned === true && w.pageId !== pageId)
                             .sort((a, b) => textOrder(a.id, b.id));
        for (const widget of visitors) {
            const own = widget.layout[profile];
            const rect = widget.floating === true ? own : firstFreeSlot(placed, own, cols);
            placed.push({widget, rect, visiting: true, floating: widget.floating === true});
        }
        return placed.map(({widget, rect, visiting}) => ({widget, rect, visiting}))
            .sort((a, b) => (a.widget.zIndex || 0) - (b.widget.zIndex || 0) ||
                            textOrder(a.widget.id, b.widget.id));
    }

    // ---------------------------------------------------------------------
    // Validation

    const NONE = () => ({kind: 'none'});

    function sanitizeBackground(raw) {
        if (!isObject(raw)) return NONE();
        switch (raw.kind) {
            case 'none':
                return NONE();
            case 'inherit':
                return {kind: 'inherit'};
            case 'solid':
                return isThemeColor(raw.color) ? {kind: 'solid', color: raw.color.trim()} : NONE();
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
    function environmentBackground(raw) {
        const background = sanitizeBackground(raw);
        return background.kind === 'inherit' ? NONE() : background;
    }

    function pageBackground(raw) {
        return raw === undefined ? {kind: 'inherit'} : sanitizeBackground(raw);
    }

    function sanitizeAppearance(raw) {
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

    function makePage(id, name) {
        return {id, name, columns: {desktop: 12, mobile: 4}, background: {kind: 'inherit'}, locked: false};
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
        ['w-home-quick', 'util.shortcuts', 'page-home', [0, 10, 4, 2], [0, 11, 4, 2],
         {title: 'Ask Kyv', lines: 'What can you do?\nWhat are you working on?'}],
        ['w-home-recall', 'kyv.recall', 'page-home', [4, 10, 4, 3], [0, 24, 4, 2]],
        ['w-home-tasks', 'kyv.tasks', 'page-home', [8, 10, 4, 4], [0, 13, 4, 5]],
        ['w-home-remote', 'kyv.remote', 'page-home', [0, 12, 4, 3], [0, 26, 4, 2]],
        ['w-sys-clock', 'util.clock', 'page-system', [0, 0, 4, 3], [0, 0, 4, 3], {showDate: true}],
        ['w-sys-session', 'kyv.session', 'page-system', [4, 0, 4, 3], [0, 3, 4, 2]],
        ['w-sys-env', 'env.stats', 'page-system', [8, 0, 4, 3], [0, 5, 4, 2]],
        ['w-sys-approvals', 'kyv.approvals', 'page-system', [0, 3, 7, 5], [0, 7, 4, 4]],
        ['w-sys-activity', 'kyv.activity', 'page-system', [7, 3, 5, 5], [0, 11, 4, 3]],
    ];

    const rectOf = ([x, y, w, h]) => ({x, y, w, h});

    function defaultEnvironment() {
        const registry = registryOr(null);
        return {
            schemaVersion: ENV_SCHEMA_VERSION,
            pages: [makePage('page-home', 'HOME'), makePage('page-system', 'SYSTEM')],
            widgets: DEFAULT_WIDGETS.map(([id, type, pageId, desktop, mobile, settings]) => ({
                                             id,
                                             type,
                                             pageId,
                                             layout: {desktop: rectOf(desktop), mobile: rectOf(mobile)},
                                             zIndex: 0,
                                             hidden: false,
                                             locked: false,
                                             pinned: false,
                                             floating: false,
                                             config: Object.assign(defaultConfigFor(registry.get(type)),
                                                                   settings || {}),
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
        newer: (v) => 'The stored environment was written by a newer build (schema ' + v +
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
                layout[profile] = {x: stored.x, y: stored.y, w: stored.w, h: stored.h};
            } else {
                const s = definition ? definition.defaultSize[profile] : {w: 2, h: 2};
                layout[profile] = {x: 0, y: 0, w: s.w, h: s.h};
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

    function sanitizeEnvironment(raw, registryGiven) {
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
            repairs.push('Too many widgets (' + rawWidgets.length + '). Only the first ' +
                         LIMITS.widgets + ' were kept.');
            rawWidgets = rawWidgets.slice(0, LIMITS.widgets);
        }
        const widgets = [];
        const widgetIds = new Set();
        for (const w of rawWidgets) {
            if (!isObject(w) || !nonBlank(w.id) || !nonBlank(w.type)) continue;
            if (!pageIds.has(w.pageId)) {
                if (nonBlank(w.pageId)) {
                    repairs.push('Widget "' + w.id +
                                 '" referenced a page that no longer exists and was dropped.');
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

        const environment = normalizePages({
            schemaVersion: ENV_SCHEMA_VERSION,
            pages,
            widgets,
            activePageId,
            theme: sanitizeTheme(raw.theme),
            background: environmentBackground(raw.background),
        },
                                           registry);
        return {environment, repairs, fellBack: false};
    }

    // ---------------------------------------------------------------------
    // The portable file

    function exportEnvironment(env, label) {
        const portable = {format: PORTABLE_FORMAT, schemaVersion: ENV_SCHEMA_VERSION};
        if (nonBlank(label)) portable.label = cutChars(label.trim(), LABEL_MAX);
        const source = isObject(env) ? env : {};
        portable.pages = copyJson(source.pages);
        portable.widgets = copyJson(source.widgets);
        portable.activePageId = source.activePageId;
        portable.theme = copyJson(source.theme);
        portable.background = copyJson(source.background);
        return portable;
    }

    function serializeEnvironment(env, label) {
        return JSON.stringify(exportEnvironment(env, label), null, 2);
    }

    const refused = (reason) => ({ok: false, reason});

    function parseEnvironment(textGiven, registry) {
        if (typeof textGiven !== 'string') return refused('That file could not be read.');
        if (textGiven.length > MAX_IMPORT_BYTES) {
            return refused('That file is too large to be a layout (' + textGiven.length +
                           ' characters).');
        }
        let doc;
        try {
            doc = JSON.parse(textGiven);
        } catch (_) {
            return refused('That file is not valid JSON.');
        }
        if (!isObject(doc)) return refused('That file is not a Kyv environment.');
        if (doc.format !== PORTABLE_FORMAT) {
            return refused('That file is not a Kyv environment — it has no environment marker.');
        }
        if (typeof doc.schemaVersion === 'number' && doc.schemaVersion > ENV_SCHEMA_VERSION) {
            return refused('That layout was written by a newer build of Kyv (schema ' +
                           doc.schemaVersion + '; this build reads 1). Importing it would ' +
                           'silently drop whatever this build cannot represent.');
        }
        const result = sanitizeEnvironment(doc, registry);
        if (result.fellBack) return refused(result.repairs[0]);
        return {ok: true, environment: result.environment, repairs: result.repairs};
    }

    // ---------------------------------------------------------------------
    // The store

    function randomId() {
        const crypto = root.crypto;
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
        widgetPageGone: 'That widget\'s page does not exist.',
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

    function createEnvStore(options) {
        const opts = isObject(options) ? options : {};
        const registry = registryOr(opts.registry);
        const makeId = typeof opts.newId === 'function' ? opts.newId : randomId;
        const initial = sanitizeEnvironment(opts.initial === undefined ? defaultEnvironment()
                                                                       : opts.initial,
                                            registry);
        let state = deepFreeze(initial.environment);
        const initialRepairs = initial.repairs.slice();
        let undoList = [];  // {label, environment, coalesce}, newest last
        let redoList = [];  // {label, environment}, newest last
        const subscribers = new Set();

        function tell() {
            for (const fn of [...subscribers]) {
                try {
                    fn(state);
                } catch (_) {
                    // A subscriber's failure does not undo the change.
                }
            }
        }

        // ----- reducer helpers (never mutate `env`; return replacements)

        function freshId(env) {
            const taken = new Set([...env.pages.map((p) => p.id), ...env.widgets.map((w) => w.id)]);
            for (let attempt = 0; attempt < 16; attempt++) {
                const id = makeId();
                if (nonBlank(id) && !taken.has(id)) return id;
            }
            return null;
        }

        const nameOf = (widget) => registry.resolve(widget.type).name;
        const pageIndex = (env, id) => env.pages.findIndex((p) => p.id === id);
        const withPages = (env, pages) => Object.assign({}, env, {pages});
        const withWidgets = (env, widgets) => Object.assign({}, env, {widgets});
        const replaceWidget = (env, widget) =>
            withWidgets(env, env.widgets.map((w) => (w.id === widget.id ? widget : w)));
        const replacePage = (env, page) =>
            withPages(env, env.pages.map((p) => (p.id === page.id ? page : p)));

        // The refusal for editing a widget: its own lock, then its page's.
        function widgetLockReason(env, widget) {
            if (widget.locked) return REASONS.widgetLocked(nameOf(widget));
            const page = pageById(env, widget.pageId);
            if (page && page.locked) return REASONS.pageLocked(page.name);
            return null;
        }

        function itemsOn(env, pageId, profile) {
            return env.widgets.filter((w) => w.pageId === pageId)
                .map((w) => ({id: w.id, rect: w.layout[profile], floating: w.floating}));
        }

        // The rect of `sizeWanted` at the first free slot of the page, per profile.
        function slotsFor(env, page, type, sizeWanted) {
            const d = registry.resolve(type);
            const layout = {};
            for (const profile of PROFILES) {
                const cols = page.columns[profile];
                const want = sizeWanted[profile];
                const fitted = normalizeRect({x: 0, y: 0, w: want.w, h: want.h}, cols, d.minSize,
                                             d.maxSize);
                const slot = firstFreeSlot(itemsOn(env, page.id, profile), fitted, cols);
                layout[profile] = {x: slot.x, y: slot.y, w: fitted.w, h: fitted.h};
            }
            return layout;
        }

        const sizesOf = (layout) => ({
            desktop: {w: layout.desktop.w, h: layout.desktop.h},
            mobile: {w: layout.mobile.w, h: layout.mobile.h},
        });

        const ok = (environment, label) => ({ok: true, environment, label});

        const findWidget = (env, id) => env.widgets.find((w) => w.id === id) || null;

        // ----- actions

        const ACTIONS = {
            addPage(env, a) {
                if (env.pages.length >= LIMITS.pages) return refused(REASONS.tooManyPages);
                const id = freshId(env);
                if (id === null) return refused(REASONS.noId);
                const name = cleanName(a.name, LIMITS.pageNameMax) || 'PAGE ' + (env.pages.length + 1);
                return ok(withPages(env, [...env.pages, makePage(id, name)]), 'add page ' + name);
            },

            renamePage(env, a) {
                const page = pageById(env, a.pageId);
                if (!page) return refused(REASONS.noPage);
                const name = cleanName(a.name, LIMITS.pageNameMax);
                if (name === '') return refused(REASONS.noName);
                return ok(replacePage(env, Object.assign({}, page, {name})), 'rename page to ' + name);
            },

            duplicatePage(env, a) {
                const at = pageIndex(env, a.pageId);
                if (at < 0) return refused(REASONS.noPage);
                if (env.pages.length >= LIMITS.pages) return refused(REASONS.tooManyPages);
                const source = env.pages[at];
                const own = env.widgets.filter((w) => w.pageId === source.id);
                if (env.widgets.length + own.length > LIMITS.widgets) {
                    return refused(REASONS.tooManyWidgets);
                }
                let next = env;
                const pageId = freshId(next);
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
                    const id = freshId(withWidgets(next, [...next.widgets, ...copies]));
                    if (id === null) return refused(REASONS.noId);
                    copies.push(Object.assign({}, w, {id, pageId}));
                }
                return ok(withWidgets(next, [...next.widgets, ...copies]),
                          'duplicate page ' + source.name);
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
                return ok(Object.assign({}, env, {activePageId: a.pageId}), null);
            },

            setPageBackground(env, a) {
                const page = pageById(env, a.pageId);
                if (!page) return refused(REASONS.noPage);
                return ok(replacePage(env, Object.assign({}, page, {
                              background: sanitizeBackground(a.background),
                          })),
                          'change page background');
            },

            setPageColumns(env, a) {
                const page = pageById(env, a.pageId);
                if (!page) return refused(REASONS.noPage);
                if (page.locked) return refused(REASONS.pageLocked(page.name));
                const limit = COLUMN_LIMITS[a.profile];
                if (!limit) return refused(REASONS.noProfile(a.profile));
                const n = clamp(whole(a.columns, page.columns[a.profile]), 1, limit.max);
                const columns = Object.assign({}, page.columns, {[a.profile]: n});
                const next = replacePage(env, Object.assign({}, page, {columns}));
                const widgets = next.widgets.map((w) => {
                    if (w.pageId !== page.id) return w;
                    const d = registry.resolve(w.type);
                    const rect = normalizeRect(w.layout[a.profile], n, d.minSize, d.maxSize);
                    return Object.assign({}, w, {
                        layout: Object.assign({}, w.layout, {[a.profile]: rect}),
                    });
                });
                return ok(withWidgets(next, widgets), 'set ' + a.profile + ' columns to ' + n);
            },

            setPageLocked(env, a) {
                const page = pageById(env, a.pageId);
                if (!page) return refused(REASONS.noPage);
                const locked = a.locked === true;
                return ok(replacePage(env, Object.assign({}, page, {locked})),
                          (locked ? 'lock page ' : 'unlock page ') + page.name);
            },

            addWidget(env, a) {
                const definition = registry.get(a.type);
                if (!definition) return refused(REASONS.noType(a.type));
                if (env.widgets.length >= LIMITS.widgets) return refused(REASONS.tooManyWidgets);
                const page = pageById(env, a.pageId === undefined ? env.activePageId : a.pageId);
                if (!page) return refused(REASONS.noPage);
                if (page.locked) return refused(REASONS.pageLocked(page.name));
                const id = freshId(env);
                if (id === null) return refused(REASONS.noId);
                const given = isObject(a.rect) && (a.rect.w !== undefined || a.rect.h !== undefined);
                const wanted = {};
                for (const profile of PROFILES) {
                    const d = definition.defaultSize[profile];
                    wanted[profile] = given ? {w: whole(a.rect.w, d.w), h: whole(a.rect.h, d.h)} : d;
                }
                const widget = {
                    id,
                    type: definition.type,
                    pageId: page.id,
                    layout: slotsFor(env, page, definition.type, wanted),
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

            removeWidget(env, a) {
                const widget = findWidget(env, a.widgetId);
                if (!widget) return refused(REASONS.noWidget);
                const locked = widgetLockReason(env, widget);
                if (locked) return refused(locked);
                return ok(withWidgets(env, env.widgets.filter((w) => w.id !== widget.id)),
                          'remove ' + nameOf(widget));
            },

            duplicateWidget(env, a) {
                const widget = findWidget(env, a.widgetId);
                if (!widget) return refused(REASONS.noWidget);
                if (env.widgets.length >= LIMITS.widgets) return refused(REASONS.tooManyWidgets);
                const page = pageById(env, widget.pageId);
                if (!page) return refused(REASONS.widgetPageGone);
                if (page.locked) return refused(REASONS.pageLocked(page.name));
                const id = freshId(env);
                if (id === null) return refused(REASONS.noId);
                const copy = Object.assign({}, widget, {
                    id,
                    locked: false,
                    layout: slotsFor(env, page, widget.type, sizesOf(widget.layout)),
                });
                return ok(withWidgets(env, [...env.widgets, copy]), 'duplicate ' + nameOf(widget));
            },

            moveWidget(env, a) {
                const widget = findWidget(env, a.widgetId);
                if (!widget) return refused(REASONS.noWidget);
                const locked = widgetLockReason(env, widget);
                if (locked) return refused(locked);
                const page = pageById(env, widget.pageId);
                if (!page) return refused(REASONS.widgetPageGone);
                if (!COLUMN_LIMITS[a.profile]) return refused(REASONS.noProfile(a.profile));
                const d = registry.resolve(widget.type);
                const placed = placeAt(itemsOn(env, page.id, a.profile), widget.id, a.rect,
                                       page.columns[a.profile], d.minSize, d.maxSize);
                const rects = new Map(placed.map((item) => [item.id, item.rect]));
                const widgets = env.widgets.map((w) => {
                    const rect = w.pageId === page.id ? rects.get(w.id) : undefined;
                    if (!rect || sameRect(rect, w.layout[a.profile])) return w;
                    return Object.assign({}, w, {
                        layout: Object.assign({}, w.layout, {[a.profile]: rect}),
                    });
                });
                return ok(withWidgets(env, widgets), 'move ' + nameOf(widget));
            },

            moveWidgetToPage(env, a) {
                const widget = findWidget(env, a.widgetId);
                if (!widget) return refused(REASONS.noWidget);
                const locked = widgetLockReason(env, widget);
                if (locked) return refused(locked);
                const destination = pageById(env, a.pageId);
                if (!destination) return refused(REASONS.noPage);
                if (destination.locked) return refused(REASONS.pageLocked(destination.name));
                if (destination.id === widget.pageId) return refused(REASONS.samePage);
                const moved = Object.assign({}, widget, {
                    pageId: destination.id,
                    layout: slotsFor(env, destination, widget.type, sizesOf(widget.layout)),
                });
                return ok(replaceWidget(env, moved), 'move ' + nameOf(widget) + ' to ' + destination.name);
            },

            setWidgetFlag(env, a) {
                const widget = findWidget(env, a.widgetId);
                if (!widget) return refused(REASONS.noWidget);
                if (!WIDGET_FLAGS.includes(a.flag)) return refused(REASONS.noFlag(a.flag));
                if (a.flag !== 'locked') {
                    const locked = widgetLockReason(env, widget);
                    if (locked) return refused(locked);
                }
                const value = a.value === true;
                return ok(replaceWidget(env, Object.assign({}, widget, {[a.flag]: value})),
                          (value ? '' : 'un') + a.flag + ' ' + nameOf(widget));
            },

            setWidgetConfig(env, a) {
                const widget = findWidget(env, a.widgetId);
                if (!widget) return refused(REASONS.noWidget);
                const locked = widgetLockReason(env, widget);
                if (locked) return refused(locked);
                const definition = registry.get(widget.type);
                if (!definition) return refused(REASONS.cannotConfigure);
                const merged = Object.assign({}, widget.config, isObject(a.config) ? a.config : {});
                return ok(replaceWidget(env, Object.assign({}, widget, {
                              config: coerceConfig(definition, merged),
                          })),
                          'configure ' + nameOf(widget));
            },

            setWidgetAppearance(env, a) {
                const widget = findWidget(env, a.widgetId);
                if (!widget) return refused(REASONS.noWidget);
                const locked = widgetLockReason(env, widget);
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
                return ok(replaceWidget(env, Object.assign({}, widget, {appearance})),
                          'restyle ' + nameOf(widget));
            },

            raiseWidget(env, a) {
                const widget = findWidget(env, a.widgetId);
                if (!widget) return refused(REASONS.noWidget);
                const locked = widgetLockReason(env, widget);
                if (locked) return refused(locked);
                const zIndex = clamp(widget.zIndex + whole(a.by, 0), -99, 99);
                return ok(replaceWidget(env, Object.assign({}, widget, {zIndex})),
                          'reorder ' + nameOf(widget));
            },

            tidyPage(env, a) {
                const page = pageById(env, a.pageId);
                if (!page) return refused(REASONS.noPage);
                if (page.locked) return refused(REASONS.pageLocked(page.name));
                if (!COLUMN_LIMITS[a.profile]) return refused(REASONS.noProfile(a.profile));
                const tidied = compactVertical(itemsOn(env, page.id, a.profile), page.columns[a.profile]);
                const rects = new Map(tidied.map((item) => [item.id, item.rect]));
                const widgets = env.widgets.map((w) => {
                    const rect = w.pageId === page.id ? rects.get(w.id) : undefined;
                    if (!rect || sameRect(rect, w.layout[a.profile])) return w;
                    return Object.assign({}, w, {
                        layout: Object.assign({}, w.layout, {[a.profile]: rect}),
                    });
                });
                return ok(withWidgets(env, widgets), 'tidy ' + page.name);
            },

            setTheme(env, a) {
                return ok(Object.assign({}, env, {theme: sanitizeTheme(a.theme)}), 'change theme');
            },

            setBackground(env, a) {
                return ok(Object.assign({}, env, {background: environmentBackground(a.background)}),
                          'change background');
            },

            resetEnvironment() {
                return ok(sanitizeEnvironment(defaultEnvironment(), registry).environment,
                          'reset the environment');
            },

            replaceEnvironment(env, a) {
                const result = sanitizeEnvironment(a.environment, registry);
                if (result.fellBack) return refused(result.repairs[0] || REASONS.unreadable);
                return ok(result.environment, 'replace the environment');
            },
        };

        function dispatch(action, dispatchOptions) {
            const a = isObject(action) ? action : {};
            const reducer = typeof a.kind === 'string' && hasOwn(ACTIONS, a.kind) ? ACTIONS[a.kind] : null;
            if (!reducer) return refused(REASONS.noAction(a.kind));
            const result = reducer(state, a);
            if (!result.ok) return result;
            const previous = state;
            state = deepFreeze(result.environment);
            if (result.label !== null) {
                const key = isObject(dispatchOptions) ? dispatchOptions.coalesce : undefined;
                const newest = undoList[undoList.length - 1];
                if (key !== undefined && key !== null && newest && newest.coalesce === key) {
                    newest.label = result.label;
                } else {
                    undoList.push({label: result.label, environment: previous, coalesce: key});
                    if (undoList.length > HISTORY_LIMIT) undoList = undoList.slice(-HISTORY_LIMIT);
                }
                redoList = [];
            }
            tell();
            return {ok: true};
        }

        function undo() {
            const entryTaken = undoList.pop();
            if (!entryTaken) return false;
            redoList.push({label: entryTaken.label, environment: state});
            state = entryTaken.environment;
            tell();
            return true;
        }

        function redo() {
            const entryTaken = redoList.pop();
            if (!entryTaken) return false;
            undoList.push({label: entryTaken.label, environment: state, coalesce: undefined});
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
            history: () => ({undo: undoList.map((e) => e.label), redo: redoList.map((e) => e.label)}),
            getState: () => state,
            repairs: () => initialRepairs.slice(),
            subscribe,
        });
    }

    function sameRect(a, b) {
        return isObject(b) && a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;
    }

    // ---------------------------------------------------------------------

    root.KyvEnv = Object.freeze({
        ENV_SCHEMA_VERSION,
        ENV_CORE_BUILD,
        PROFILES: deepFreeze(PROFILES),
        LIMITS: deepFreeze(LIMITS),
        MIN_PAGE_ROWS,
        HISTORY_LIMIT,
        MAX_IMPORT_BYTES,
        PORTABLE_FORMAT,
        PLACEHOLDER_TYPE,
        BACKGROUND_FITS: deepFreeze(BACKGROUND_FITS),
        BACKGROUND_POSITIONS: deepFreeze(BACKGROUND_POSITIONS),
        WIDGET_CATEGORIES: deepFreeze(WIDGET_CATEGORIES),
        WIDGET_READS: deepFreeze(WIDGET_READS),
        FIRST_PARTY_WIDGETS: deepFreeze(FIRST_PARTY_WIDGETS),
        THEME_PRESETS: deepFreeze(THEME_PRESETS),
        THEME_TOKENS: deepFreeze(THEME_TOKENS),
        DENSITIES: deepFreeze(DENSITIES),
        FONT_STACKS: deepFreeze(FONT_STACKS),
        createRegistry,
        createDefaultRegistry,
        defaultConfigFor,
        coerceConfig,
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
        pageLayout,
        widgetsOnPage,
        pageById,
        effectiveBackground,
        isThemeColor,
        isLocalImage,
        sanitizeBackground,
        sanitizeTheme,
        sanitizeEnvironment,
        defaultEnvironment,
        defaultTheme,
        exportEnvironment,
        serializeEnvironment,
        parseEnvironment,
        createEnvStore,
        createSource,
        selectReads,
        resolveTheme,
        mix,
        alpha,
    });
})(typeof globalThis !== 'undefined' ? globalThis : this);
