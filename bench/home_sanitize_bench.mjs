// Validating a phone environment of 500 widgets (sanitizeEnvironment: pages,
// widgets, settings, theme, then every page's rects normalized and their
// collisions resolved) against JSON.parse of the same document's text, both
// measured in this run: the ratio is what the figure states (target ≤ 50).
//
// The document: four pages, 500 widgets of the catalogue's types placed at
// random (seeded) cells of each profile, so that most of them collide.
//
// Usage: node bench/home_sanitize_bench.mjs [rounds]   (default 15)
import { loadavg } from 'node:os';

import * as K from '../src/remote/assets/home_core.mjs';

const rounds = Number(process.argv[2] ?? 15);
const registry = K.createDefaultRegistry();

let seed = 42;
const random = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
};
const types = registry.list().map((d) => d.type);
const env = K.defaultEnvironment();
env.pages.push({ id: 'p3', name: 'THREE' }, { id: 'p4', name: 'FOUR' });
env.widgets = Array.from({ length: 500 }, (_, i) => ({
  id: `w${i}`,
  type: types[random(types.length)],
  pageId: env.pages[random(env.pages.length)].id,
  layout: {
    desktop: { x: random(12), y: random(60), w: 1 + random(6), h: 1 + random(6) },
    mobile: { x: random(4), y: random(120), w: 1 + random(4), h: 1 + random(6) },
  },
  config: {},
}));
const text = K.serializeEnvironment(env);
const doc = JSON.parse(text);
const check = K.sanitizeEnvironment(doc, registry);
if (check.fellBack || check.environment.widgets.length !== 500)
  throw new Error('the document does not validate');

// Median time per call over `rounds` rounds of enough calls to take ~50 ms.
function measure(fn) {
  let calls = 1;
  for (;;) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < calls; i++) fn();
    if (Number(process.hrtime.bigint() - start) > 50e6) break;
    calls *= 2;
  }
  const times = [];
  for (let r = 0; r < rounds; r++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < calls; i++) fn();
    times.push(Number(process.hrtime.bigint() - start) / calls);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const parseNs = measure(() => JSON.parse(text));
const sanitizeNs = measure(() => K.sanitizeEnvironment(doc, registry));
console.log(`document: ${text.length} characters, 500 widgets on 4 pages`);
console.log(`JSON.parse           ${(parseNs / 1e3).toFixed(1)} us`);
console.log(`sanitizeEnvironment  ${(sanitizeNs / 1e3).toFixed(1)} us`);
const load = loadavg()
  .map((l) => l.toFixed(2))
  .join(' ');
console.log(
  `ratio sanitizeEnvironment / JSON.parse = ${(sanitizeNs / parseNs).toFixed(2)} (target <= 50)   [load ${load}]`,
);
