// The linter (ESLint, tests/browser/eslint.config.mjs) and the formatter
// (Prettier, .prettierrc.json) over the phone page's modules, the desktop
// page's script, the browser tests and the benchmark scripts: the code passes both, and a planted
// violation of either fails.
//
// Run by ctest: node lint.test.mjs (the arguments ctest adds are unused).
// To format: make format.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import * as prettier from 'prettier';

const root = fileURLToPath(new URL('../..', import.meta.url));
const SOURCES = [
  'src/remote/assets/**/*.mjs',
  'src/app/assets/**/*.js',
  'tests/browser/**/*.mjs',
  'bench/**/*.mjs',
];
const eslint = new ESLint({ cwd: root, overrideConfigFile: 'tests/browser/eslint.config.mjs' });

// Prettier's verdict on `text` as the file `file` (relative to the root).
async function formatted(file, text) {
  const filepath = path.join(root, file);
  const options = await prettier.resolveConfig(filepath, { editorconfig: false });
  return prettier.check(text, { ...options, filepath });
}

// "file:line rule: message" for each of ESLint's findings.
const findings = (results) =>
  results.flatMap((r) =>
    r.messages.map((m) => `${path.relative(root, r.filePath)}:${m.line} ${m.ruleId}: ${m.message}`),
  );

test('the page modules, the browser tests and the benchmarks pass the linter and the formatter', async () => {
  const results = await eslint.lintFiles(SOURCES);
  const files = results.map((r) => path.relative(root, r.filePath));
  assert.ok(files.includes('src/remote/assets/page.mjs'), files.join(' '));
  assert.ok(files.includes('src/app/assets/app.js'), files.join(' '));
  assert.ok(files.includes('tests/browser/webclient.test.mjs'), files.join(' '));
  assert.deepEqual(findings(results), []);
  const unformatted = [];
  for (const file of files) {
    if (!(await formatted(file, readFileSync(path.join(root, file), 'utf8')))) unformatted.push(file);
  }
  assert.deepEqual(unformatted, [], 'run `make format`');
});

test('a planted violation fails', async () => {
  const planted = [
    {
      file: 'src/remote/assets/planted.mjs',
      text: 'const unused = 3;\nexport const shown = 1;\n',
      rule: 'no-unused-vars',
    },
    {
      file: 'src/remote/assets/planted.mjs',
      text: 'export const page = windw.location;\n',
      rule: 'no-undef',
    },
    {
      file: 'tests/browser/planted.test.mjs',
      text: 'export const odd = (n) => n % 2 == 1;\n',
      rule: 'eqeqeq',
    },
    { file: 'bench/planted_bench.mjs', text: 'export var rounds = 1;\n', rule: 'no-var' },
  ];
  for (const { file, text, rule } of planted) {
    const results = await eslint.lintText(text, { filePath: path.join(root, file) });
    assert.deepEqual(
      results[0].messages.map((m) => m.ruleId),
      [rule],
      findings(results).join('\n'),
    );
  }

  const file = 'src/remote/assets/planted.mjs';
  assert.equal(await formatted(file, "export const greeting = 'hi';\n"), true);
  for (const bad of ['export const greeting = "hi";\n', "export const greeting =   'hi';\n"]) {
    assert.equal(await formatted(file, bad), false, bad);
  }
});
