// Laying out a run of "A" without spaces (the hard case: a run of "x" lays
// out fast even the old way) in headless Chromium, at 100 KB and 1 MiB:
// through the pages' long-text view (src/remote/assets/long_text.mjs, the
// answer cut at the desktop page's 20,000 characters, and all of it once
// "Show all" is pressed) against a floor, the same text as one line that is
// never wrapped (white-space: pre), and beside the old way, one text node
// with pre-wrap and overflow-wrap: anywhere (at 100 KB, in the first round
// only: it takes some 20 s; at 1 MiB, minutes). Each figure is the median
// over the rounds, in the same page, the variants interleaved: the time to
// lay the text out (offsetHeight after insertion), and to the second
// animation frame after it (the text painted, the page free again).
//
// Usage: node bench/long_text_layout.mjs [rounds]   (default 5)
// A first, unmeasured layout of each variant warms the fonts up.
// Pinned as the benchmarks are: taskset -c 6,7 flock /tmp/bench.lock node bench/long_text_layout.mjs
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';

const rounds = Number(process.argv[2] ?? 5);
const RUN = 'A';
const moduleText = readFileSync(
  fileURLToPath(new URL('../src/remote/assets/long_text.mjs', import.meta.url)),
  'utf8',
);
const DESKTOP_SHOWN = 20000;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu'],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
// The desktop page's frame: its font and width.
await page.setContent(
  '<!doctype html><body style="font:15px/1.5 system-ui,sans-serif;max-width:44rem;margin:2rem auto">' +
    '<div id="host"></div></body>',
);
await page.addScriptTag({
  type: 'module',
  content: moduleText + '\nglobalThis.kyvText = { createTextView };',
});
await page.waitForFunction(() => globalThis.kyvText !== undefined);

// One layout of `units` of RUN by `variant`: [layout ms, painted ms].
function measure(variant, units) {
  return page.evaluate(
    async ([variant, units, shown, run]) => {
      const host = document.getElementById('host');
      host.replaceChildren();
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const text = run.repeat(units);
      const start = performance.now();
      const p = document.createElement('p');
      if (variant === 'floor') {
        p.style.cssText = 'white-space:pre;overflow-x:auto';
        p.textContent = text;
      } else if (variant === 'old') {
        p.style.cssText = 'white-space:pre-wrap;overflow-wrap:anywhere';
        p.textContent = text;
      } else {
        globalThis.kyvText.createTextView(p, variant === 'cut' ? shown : Infinity).set(text);
      }
      host.append(p);
      void p.offsetHeight;
      const laid = performance.now() - start;
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      return [laid, performance.now() - start];
    },
    [variant, units, DESKTOP_SHOWN, RUN],
  );
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

console.log(
  `load average ${loadavg()
    .map((l) => l.toFixed(2))
    .join(' ')}, ${rounds} rounds`,
);
for (const [name, units] of [
  ['100 KB', 100 * 1024],
  ['1 MiB', 1024 * 1024],
]) {
  const variants = ['floor', 'cut', 'all', ...(units <= 100 * 1024 ? ['old'] : [])];
  const times = Object.fromEntries(variants.map((v) => [v, { laid: [], painted: [] }]));
  for (const variant of ['floor', 'cut', 'all']) await measure(variant, 1000);
  for (let r = 0; r < rounds; r++) {
    for (const variant of variants) {
      if (variant === 'old' && r > 0) continue;
      const [laid, painted] = await measure(variant, units);
      times[variant].laid.push(laid);
      times[variant].painted.push(painted);
    }
  }
  const floor = median(times.floor.painted);
  for (const variant of variants) {
    const laid = median(times[variant].laid);
    const painted = median(times[variant].painted);
    console.log(
      `${name.padEnd(7)} ${variant.padEnd(6)} laid out ${laid.toFixed(1).padStart(8)} ms, ` +
        `painted ${painted.toFixed(1).padStart(8)} ms (${(painted / floor).toFixed(2)}× the floor)`,
    );
  }
}
await browser.close();
