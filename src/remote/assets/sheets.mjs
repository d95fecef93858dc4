// The home screen's bottom sheet and its four editors: adding a widget, a
// widget's settings, the pages, and the theme with the backgrounds. Every
// change is an action of the environment store; a refusal is reported. The
// sheet also shows a long text whole (openText).

import { DENSITIES, THEME_PRESETS, THEME_TOKENS, resolveTheme } from './home_core.mjs';
import { $, el } from './dom.mjs';
import { copyButton, createTextView } from './long_text.mjs';
import { muted } from './widgets.mjs';

const field = (label, ...children) =>
  el('div', { class: 'field' }, el('div', { class: 'w-title', text: label }), ...children);
const chip = (text, pressed, onclick) =>
  el('button', { type: 'button', class: 'chip', text, 'aria-pressed': String(Boolean(pressed)), onclick });

// The sheet's editors over `envStore`, with the registry's widgets;
// `report(result)` shows a refusal.
export function createSheets({ envStore, registry, report }) {
  let sheetDraw = null;
  let shownHeading = null;

  function openSheet(heading, draw) {
    shownHeading = heading;
    sheetDraw = () => {
      $('sheet-title').textContent = heading;
      $('sheet-body').replaceChildren(...draw());
    };
    $('sheet-error').textContent = '';
    sheetDraw();
    $('sheet').hidden = false;
  }

  // An error while the sheet is open is shown in it too: the sheet covers
  // the dock's note line.
  function showError(text) {
    if ($('sheet').hidden) return;
    $('sheet-error').textContent = text;
    if (text !== '') $('sheet-error').scrollIntoView({ block: 'nearest' });
  }

  function closeSheet() {
    sheetDraw = null;
    shownHeading = null;
    $('sheet').hidden = true;
    $('sheet-body').replaceChildren();
  }

  const redrawSheet = () => sheetDraw && sheetDraw();

  function openAdd() {
    const search = el('input', {
      type: 'search',
      placeholder: 'Search widgets',
      'aria-label': 'Search widgets',
    });
    const results = el('div');
    const list = () => {
      const found = registry.search(search.value, 'mobile');
      results.replaceChildren(
        ...(found.length === 0
          ? [muted('No widget matches that.')]
          : found.map((d) =>
              el(
                'button',
                {
                  type: 'button',
                  class: 'result',
                  'data-type': d.type,
                  onclick: () => {
                    report(
                      envStore.dispatch({
                        kind: 'addWidget',
                        type: d.type,
                        pageId: envStore.getState().activePageId,
                      }),
                    );
                    closeSheet();
                  },
                },
                el('b', { text: d.name }),
                el('small', { text: d.description }),
                el('small', { text: 'ADD' }),
              ),
            )),
      );
    };
    search.addEventListener('input', list);
    openSheet('Add widget', () => [search, results]);
    list();
  }

  function settingInput(widget, setting) {
    const value = widget.config?.[setting.key];
    const store = (v) => {
      report(
        envStore.dispatch({ kind: 'setWidgetConfig', widgetId: widget.id, config: { [setting.key]: v } }),
      );
    };
    switch (setting.kind) {
      case 'boolean':
        return chip(value ? 'ON' : 'OFF', value, () => {
          store(!value);
          redrawSheet();
        });
      case 'select':
        return el(
          'div',
          { class: 'chips' },
          ...setting.options.map((o) =>
            chip(o.label, o.value === value, () => {
              store(o.value);
              redrawSheet();
            }),
          ),
        );
      case 'number':
        return el('input', {
          type: 'number',
          min: setting.min,
          max: setting.max,
          step: setting.step,
          value,
          onchange: (e) => store(Number(e.target.value)),
        });
      case 'color':
        return el('input', { type: 'color', value, onchange: (e) => store(e.target.value) });
      default: {
        const input = setting.multiline
          ? el('textarea', { rows: 4, maxlength: setting.maxLength })
          : el('input', { type: 'text', maxlength: setting.maxLength });
        input.value = value ?? '';
        input.addEventListener('input', () => store(input.value));
        return input;
      }
    }
  }

  function openSettings(widgetId) {
    const current = () => envStore.getState().widgets.find((w) => w.id === widgetId);
    const first = current();
    if (!first) return;
    const definition = registry.resolve(first.type);
    openSheet(definition.name, () => {
      const widget = current();
      if (!widget) return [];
      const rect = widget.layout.mobile;
      const parts = [];
      if (Array.isArray(definition.sizes)) {
        parts.push(
          field(
            'Size',
            el(
              'div',
              { class: 'chips' },
              ...definition.sizes.map((s) => {
                const w = Math.min(4, s.w);
                return chip(`${s.label} ${w}×${s.h}`, rect.w === w && rect.h === s.h, () => {
                  report(
                    envStore.dispatch({
                      kind: 'moveWidget',
                      widgetId,
                      profile: 'mobile',
                      rect: { x: rect.x, y: rect.y, w, h: s.h },
                    }),
                  );
                  redrawSheet();
                });
              }),
            ),
          ),
        );
      }
      if (registry.get(widget.type)) {
        for (const setting of definition.config)
          parts.push(field(setting.label, settingInput(widget, setting)));
      }
      const flag = (label, name) =>
        chip(label, widget[name], () => {
          report(envStore.dispatch({ kind: 'setWidgetFlag', widgetId, flag: name, value: !widget[name] }));
          redrawSheet();
        });
      parts.push(
        field(
          'This widget',
          el(
            'div',
            { class: 'chips' },
            flag('PIN TO EVERY PAGE', 'pinned'),
            flag('HIDE', 'hidden'),
            flag('LOCK', 'locked'),
          ),
        ),
      );
      parts.push(
        field(
          'Actions',
          el(
            'div',
            { class: 'chips' },
            chip('DUPLICATE', false, () => report(envStore.dispatch({ kind: 'duplicateWidget', widgetId }))),
            chip('REMOVE', false, () => {
              report(envStore.dispatch({ kind: 'removeWidget', widgetId }));
              closeSheet();
            }),
          ),
        ),
      );
      return parts;
    });
  }

  function openPages() {
    openSheet('Pages', () => {
      const env = envStore.getState();
      const parts = env.pages.map((page, i) => {
        const empty = !env.widgets.some((w) => w.pageId === page.id);
        const name = el('input', { type: 'text', maxlength: 48, 'aria-label': 'Page name' });
        name.value = page.name;
        name.addEventListener('change', () => {
          if (!report(envStore.dispatch({ kind: 'renamePage', pageId: page.id, name: name.value })).ok)
            name.value = page.name;
        });
        const act = (action) => () => {
          report(envStore.dispatch(Object.assign({ pageId: page.id }, action)));
          redrawSheet();
        };
        return field(
          `${i + 1} · ${page.name}${empty ? ' · empty' : ''}`,
          name,
          el(
            'div',
            { class: 'chips' },
            chip('↑', false, act({ kind: 'reorderPage', toIndex: i - 1 })),
            chip('↓', false, act({ kind: 'reorderPage', toIndex: i + 1 })),
            chip('DUPLICATE', false, act({ kind: 'duplicatePage' })),
            chip(
              page.locked ? 'LOCKED' : 'LOCK',
              page.locked,
              act({ kind: 'setPageLocked', locked: !page.locked }),
            ),
            chip('DELETE', false, act({ kind: 'deletePage' })),
          ),
        );
      });
      parts.push(
        field(
          '',
          chip('NEW PAGE', false, () => {
            if (report(envStore.dispatch({ kind: 'addPage' })).ok) {
              const pages = envStore.getState().pages;
              envStore.dispatch({ kind: 'selectPage', pageId: pages[pages.length - 1].id });
              closeSheet();
            }
          }),
          el('p', {
            class: 'sheet-note',
            text: 'A new page starts empty, and staying that way is a fine outcome.',
          }),
        ),
      );
      return parts;
    });
  }

  function openTheme() {
    openSheet('Theme', () => {
      const env = envStore.getState();
      const theme = env.theme;
      const scheme = matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
      const resolved = resolveTheme(theme, scheme);
      const setTheme = (change) => {
        report(envStore.dispatch({ kind: 'setTheme', theme: Object.assign({}, theme, change) }));
        redrawSheet();
      };
      const hex = (v) => (typeof v === 'string' && v.startsWith('#') ? v.slice(0, 7) : '#000000');
      const parts = [
        field(
          'Preset',
          el(
            'div',
            { class: 'chips' },
            ...THEME_PRESETS.map((p) =>
              el(
                'button',
                {
                  type: 'button',
                  class: 'chip',
                  'aria-pressed': String(theme.base !== 'system' && theme.preset === p.id),
                  onclick: () => setTheme({ base: 'chosen', preset: p.id }),
                },
                ...['--c-deck', '--c-raised', '--c-signal', '--c-ember'].map((t) =>
                  el('span', { class: 'swatch', style: 'background:' + p.colors[t] }),
                ),
                ' ',
                p.name,
              ),
            ),
          ),
        ),
      ];
      parts.push(
        field(
          'Colours',
          ...THEME_TOKENS.map((t) =>
            el(
              'label',
              { class: 'chips' },
              el('input', {
                type: 'color',
                value: hex(resolved[t.token]),
                'data-token': t.token,
                onchange: (e) =>
                  setTheme({ tokens: Object.assign({}, theme.tokens, { [t.token]: e.target.value }) }),
              }),
              ' ',
              t.label,
            ),
          ),
        ),
      );
      if (Object.keys(theme.tokens ?? {}).length > 0)
        parts.push(chip('CLEAR OVERRIDES', false, () => setTheme({ tokens: {} })));
      parts.push(
        field(
          'Density',
          el(
            'div',
            { class: 'chips' },
            ...DENSITIES.map((d) =>
              chip(d.id.toUpperCase(), theme.density === d.id, () => setTheme({ density: d.id })),
            ),
          ),
        ),
      );
      const bg = env.background;
      const setBg = (background) => {
        report(envStore.dispatch({ kind: 'setBackground', background }));
        redrawSheet();
      };
      const void_ = hex(resolved['--c-void']);
      const panel = hex(resolved['--c-panel']);
      const bgParts = [
        el(
          'div',
          { class: 'chips' },
          chip('NONE', bg.kind === 'none', () => setBg({ kind: 'none' })),
          chip('SOLID', bg.kind === 'solid', () => setBg({ kind: 'solid', color: void_ })),
          chip('GRADIENT', bg.kind === 'gradient', () =>
            setBg({ kind: 'gradient', from: void_, to: panel, angle: 165 }),
          ),
        ),
      ];
      if (bg.kind === 'solid') {
        bgParts.push(
          el('input', {
            type: 'color',
            value: hex(bg.color),
            onchange: (e) => setBg({ kind: 'solid', color: e.target.value }),
          }),
        );
      } else if (bg.kind === 'gradient') {
        bgParts.push(
          el('input', {
            type: 'color',
            value: hex(bg.to),
            onchange: (e) => setBg(Object.assign({}, bg, { to: e.target.value })),
          }),
        );
      }
      bgParts.push(
        el('p', {
          class: 'sheet-note',
          text: 'Backgrounds are stored on this phone. Nothing is ever fetched from a server.',
        }),
      );
      parts.push(field('Background', ...bgParts));
      const page = env.pages.find((p) => p.id === env.activePageId);
      const pageBg = (background) => () => {
        report(envStore.dispatch({ kind: 'setPageBackground', pageId: page.id, background }));
        redrawSheet();
      };
      if (page) {
        parts.push(
          field(
            'This page',
            el(
              'div',
              { class: 'chips' },
              chip('SAME AS EVERYTHING', page.background.kind === 'inherit', pageBg({ kind: 'inherit' })),
              chip('NONE', page.background.kind === 'none', pageBg({ kind: 'none' })),
            ),
          ),
        );
      }
      parts.push(
        field(
          'This environment',
          chip('RESET LAYOUT', false, () => {
            report(envStore.dispatch({ kind: 'resetEnvironment' }));
            closeSheet();
          }),
          el('p', {
            class: 'sheet-note',
            text: 'This phone keeps its own layout. Desktop and phone are deliberately separate; export a layout on the desktop to move one across.',
          }),
        ),
      );
      return parts;
    });
  }

  $('sheet-close').addEventListener('click', closeSheet);
  $('sheet').addEventListener('click', (e) => {
    if (e.target === $('sheet')) closeSheet();
  });

  // A text whole, to read and to copy: laid out block by block as it is
  // scrolled to, however long it is; `note` says what it is when it is not
  // the whole.
  function openText(heading, text, note = '') {
    const body = el('div', { class: 'sheet-text' });
    createTextView(body).set(text);
    openSheet(heading, () => [
      el(
        'div',
        { class: 'field' },
        copyButton(() => text),
      ),
      note ? el('div', { class: 'sheet-note', text: note }) : null,
      body,
    ]);
  }

  // Whether the sheet is open under `heading`.
  const showing = (heading) => !$('sheet').hidden && shownHeading === heading;

  return { openAdd, openSettings, openPages, openTheme, openText, showing, close: closeSheet, showError };
}
