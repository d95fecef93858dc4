// The home screen: pages of widgets on a four-column grid, swiped sideways,
// with an edit mode in which widgets are added, moved, resized, configured
// and removed. Every change goes through the environment store; the layout
// is saved to the phone's storage shortly after the last change.

import {
  cellMetrics,
  createEnvStore,
  dragToRect,
  effectiveBackground,
  pageLayout,
  parseEnvironment,
  resizeToRect,
  resolveTheme,
  selectReads,
  serializeEnvironment,
} from './home_core.mjs';
import { $, el } from './dom.mjs';
import { storedEnvironment } from './storage.mjs';
import { RENDERERS, muted, title } from './widgets.mjs';

// The console is handed the conversation it shows even though its catalogue
// entry reads nothing; every other widget gets only the channels it reads.
const CONSOLE_READS = { reads: ['tasks', 'activeTask'] };

// The environment store over what the phone has stored, and the notice the
// page shows at load: why a stored layout was refused, or what was repaired.
export function openEnvironment(registry) {
  const stored = storedEnvironment.load();
  let notice = '';
  let initial;
  if (stored !== null) {
    const parsed = parseEnvironment(stored, registry);
    if (!parsed.ok) {
      notice = parsed.reason;
    } else {
      initial = parsed.environment;
      if (parsed.repairs.length > 0) notice = parsed.repairs.join(' ');
    }
  }
  const store = createEnvStore({ registry, initial });
  if (store.repairs().length > 0) notice = store.repairs().join(' ');
  return { store, notice };
}

// The home screen over `envStore`. `deps`: registry, channelsNow() (the
// widgets' channels as they are now), submitText(text), report(result) (shows
// a refusal), openSettings(widgetId), showAnswer(task) (a task's answer
// whole, to read and copy) and closeSheet().
export function createHome({
  envStore,
  registry,
  channelsNow,
  submitText,
  report,
  openSettings,
  showAnswer,
  closeSheet,
}) {
  let editing = false;
  let drawPending = false;
  let scrollFromSwipe = false;
  let drawnEnv = null;
  let saveTimer = null;
  let mounted = []; // {widget, definition, body}
  let armed = null;
  let gestureCount = 0;

  function pressSubmitting(key, confirm, text) {
    if (editing || text === '') return;
    if (confirm && armed !== key) {
      armed = key;
    } else {
      armed = null;
      submitText(text);
    }
    refreshWidgets();
  }

  function refreshWidgets() {
    if ($('home').hidden) return;
    const all = channelsNow();
    for (const item of mounted) {
      const render = RENDERERS[item.widget.type];
      if (!render) continue;
      const reads = selectReads(item.widget.type === 'kyv.console' ? CONSOLE_READS : item.definition, all);
      try {
        render(item.body, item.widget.config ?? {}, reads, item.widget, widgetContext);
      } catch {
        // A widget that fails to refresh is skipped.
      }
    }
  }

  // What the renderers may use of the home screen.
  const widgetContext = {
    get editing() {
      return editing;
    },
    get armed() {
      return armed;
    },
    press: pressSubmitting,
    showAnswer,
    storeConfig: (widgetId, config) =>
      report(envStore.dispatch({ kind: 'setWidgetConfig', widgetId, config })),
  };

  function requestDraw() {
    if (drawPending) return;
    drawPending = true;
    let frame = 0;
    let timer = 0;
    const run = () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      if (!drawPending) return;
      drawPending = false;
      drawHome();
    };
    frame = requestAnimationFrame(run);
    timer = setTimeout(run, 120);
  }

  function applyTheme(env) {
    const home = $('home');
    const scheme = matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
    for (const [name, value] of Object.entries(resolveTheme(env.theme, scheme)))
      home.style.setProperty(name, value);
    const bg = effectiveBackground(env, env.activePageId);
    const backdrop = $('backdrop');
    const scrim = $('scrim');
    backdrop.style.cssText = '';
    scrim.style.opacity = '0';
    if (bg.kind === 'solid') {
      backdrop.style.background = bg.color;
    } else if (bg.kind === 'gradient') {
      backdrop.style.background = `linear-gradient(${bg.angle}deg, ${bg.from}, ${bg.to})`;
    } else if (bg.kind === 'image') {
      const sizes = { cover: 'cover', contain: 'contain', tile: 'auto', center: 'auto' };
      backdrop.style.backgroundImage = `url("${bg.data}")`;
      backdrop.style.backgroundSize = sizes[bg.fit] ?? 'cover';
      backdrop.style.backgroundRepeat = bg.fit === 'tile' ? 'repeat' : 'no-repeat';
      backdrop.style.backgroundPosition = bg.position ?? 'center';
      if (bg.blur > 0) {
        backdrop.style.filter = `blur(${bg.blur}px)`;
        backdrop.style.transform = 'scale(1.06)';
      }
      if (bg.overlay > 0) scrim.style.opacity = String(bg.overlay);
    }
  }

  function drawHome() {
    const env = envStore.getState();
    drawnEnv = env;
    applyTheme(env);
    const container = $('pages');
    const keptScroll = container.scrollLeft;
    container.classList.toggle('editing', editing);
    mounted = [];
    container.replaceChildren(...env.pages.map((page) => drawPane(env, page)));
    const index = Math.max(
      0,
      env.pages.findIndex((p) => p.id === env.activePageId),
    );
    if (editing) container.scrollLeft = keptScroll;
    else if (!scrollFromSwipe) container.scrollLeft = index * container.clientWidth;
    scrollFromSwipe = false;
    $('dots').replaceChildren(
      ...env.pages.map((page, i) =>
        el('button', {
          type: 'button',
          text: '●',
          'aria-label': page.name,
          'aria-current': String(i === index),
          onclick: () => {
            envStore.dispatch({ kind: 'selectPage', pageId: page.id });
            container.scrollLeft = i * container.clientWidth;
          },
        }),
      ),
    );
    $('edit').textContent = editing ? 'Done' : 'Edit';
    $('tools').hidden = !editing;
    $('composer-row').hidden = editing;
    $('cancel-row').hidden = editing;
    refreshWidgets();
  }

  function drawPane(env, page) {
    const layout = pageLayout(env, page.id, 'mobile') ?? [];
    const shown = layout.filter(({ widget }) => editing || !widget.hidden);
    const grid = el('div', {
      class: 'grid',
      style: `grid-template-columns:repeat(${page.columns.mobile},1fr)`,
    });
    for (const item of shown) grid.append(drawWidget(env, page, item));
    const pane = el('section', { class: 'pane', 'data-page': page.id }, grid);
    if (shown.length === 0) {
      pane.append(
        el('p', {
          class: 'pane-empty',
          text: editing ? 'Empty. Add a widget, or leave it exactly like this.' : 'This page is empty.',
        }),
      );
    }
    return pane;
  }

  function drawWidget(env, page, { widget, rect, visiting }) {
    const definition = registry.get(widget.type);
    const appearance = widget.appearance ?? {};
    const box = el('article', {
      class: 'widget' + (appearance.bare ? ' bare' : '') + (widget.hidden ? ' hidden-widget' : ''),
      'data-id': widget.id,
      'data-type': widget.type,
      style: `grid-column:${rect.x + 1} / span ${rect.w};grid-row:${rect.y + 1} / span ${rect.h}`,
    });
    if (appearance.accent) box.style.setProperty('--w-accent', appearance.accent);
    if (typeof appearance.opacity === 'number') box.style.opacity = String(appearance.opacity);
    const body = el('div', { class: 'w-body' });
    box.append(body);
    if (RENDERERS[widget.type]) {
      mounted.push({ widget, definition, body });
    } else {
      body.append(
        title('Unavailable'),
        muted(
          definition
            ? `“${definition.name}” is a desktop widget. It has nothing to show on a phone.`
            : `This layout references ${widget.type}, which this build does not provide. Its place and its settings are kept.`,
        ),
      );
    }
    box.addEventListener('contextmenu', (e) => e.preventDefault());
    const movable = !widget.locked && !page.locked && !visiting;
    if (editing && movable) {
      box.append(
        el('button', {
          class: 'w-tool w-remove',
          type: 'button',
          text: '×',
          'aria-label': 'Remove',
          onclick: () => report(envStore.dispatch({ kind: 'removeWidget', widgetId: widget.id })),
        }),
        el('button', {
          class: 'w-tool w-settings',
          type: 'button',
          text: '⋮',
          'aria-label': 'Settings',
          onclick: () => openSettings(widget.id),
        }),
        el('div', { class: 'w-grip', 'data-grip': 'se' }),
      );
    }
    box.addEventListener('pointerdown', (e) => pointerDown(e, widget, page, rect, movable));
    return box;
  }

  // Gestures: long press, move, resize and swipe.

  function pointerDown(event, widget, page, rect, movable) {
    if (event.target.closest('button, textarea, input')) return;
    const x0 = event.clientX;
    const y0 = event.clientY;
    if (!editing) {
      const timer = setTimeout(() => {
        stop();
        setEditing(true);
      }, 550);
      const moved = (e) => {
        if (Math.abs(e.clientX - x0) > 8 || Math.abs(e.clientY - y0) > 8) stop();
      };
      const stop = () => {
        clearTimeout(timer);
        window.removeEventListener('pointermove', moved);
        for (const type of ['pointerup', 'pointercancel']) window.removeEventListener(type, stop);
        event.target.removeEventListener('pointerleave', stop);
      };
      window.addEventListener('pointermove', moved);
      for (const type of ['pointerup', 'pointercancel']) window.addEventListener(type, stop);
      event.target.addEventListener('pointerleave', stop);
      return;
    }
    if (!movable) return;
    event.preventDefault();
    const mode = event.target.dataset.grip ? 'resize' : 'move';
    const key = `${mode}:${widget.id}:${++gestureCount}`;
    const grid = event.currentTarget.parentElement;
    const metrics = cellMetrics(grid.clientWidth, page.columns.mobile, 8, 76);
    let started = false;
    const moved = (e) => {
      const dx = e.clientX - x0;
      const dy = e.clientY - y0;
      if (!started && Math.abs(dx) < 4 && Math.abs(dy) < 4) return;
      started = true;
      const next =
        mode === 'move' ? dragToRect(rect, dx, dy, metrics) : resizeToRect(rect, dx, dy, metrics, 'se');
      report(
        envStore.dispatch(
          { kind: 'moveWidget', widgetId: widget.id, profile: 'mobile', rect: next },
          { coalesce: key },
        ),
      );
    };
    const end = () => {
      window.removeEventListener('pointermove', moved);
      for (const type of ['pointerup', 'pointercancel']) window.removeEventListener(type, end);
    };
    window.addEventListener('pointermove', moved);
    for (const type of ['pointerup', 'pointercancel']) window.addEventListener(type, end);
  }

  $('pages').addEventListener(
    'scroll',
    () => {
      const container = $('pages');
      if (container.clientWidth === 0) return;
      const env = envStore.getState();
      const index = Math.round(container.scrollLeft / container.clientWidth);
      const page = env.pages[index];
      if (page && page.id !== env.activePageId) {
        scrollFromSwipe = true;
        envStore.dispatch({ kind: 'selectPage', pageId: page.id });
      }
    },
    { passive: true },
  );

  function setEditing(on) {
    editing = on;
    armed = null;
    if (!on) closeSheet();
    drawHome();
  }

  // True when `next` differs from `drawn` only in widgets' settings: then the
  // widgets are refreshed in place, so a Notes area being typed in keeps its
  // focus and caret.
  function onlySettingsChanged(drawn, next) {
    if (!drawn || ['pages', 'activePageId', 'theme', 'background'].some((k) => drawn[k] !== next[k]))
      return false;
    if (drawn.widgets.length !== next.widgets.length) return false;
    return next.widgets.every((w, i) => {
      const before = drawn.widgets[i];
      return Object.keys(w).every((k) => k === 'config' || w[k] === before[k]);
    });
  }

  envStore.subscribe((env) => {
    clearTimeout(saveTimer);
    saveTimer = setTimeout(() => {
      // A layout that cannot be saved stays live in memory.
      storedEnvironment.save(serializeEnvironment(envStore.getState()));
    }, 400);
    if (!drawPending && onlySettingsChanged(drawnEnv, env)) {
      const byId = new Map(env.widgets.map((w) => [w.id, w]));
      for (const item of mounted) item.widget = byId.get(item.widget.id) ?? item.widget;
      drawnEnv = env;
      refreshWidgets();
      return;
    }
    requestDraw();
  });

  return {
    draw: drawHome,
    requestDraw,
    refresh: refreshWidgets,
    setEditing,
    isEditing: () => editing,
  };
}
