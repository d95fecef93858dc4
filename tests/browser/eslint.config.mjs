// The linter's rules for the phone page's modules and the desktop page's
// module (browser code) and for the browser tests, their helpers and the
// benchmark scripts (node code whose page callbacks run in the browser). Run from the repository's root by
// lint.test.mjs, which `make test` runs.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    rules: {
      eqeqeq: 'error',
      'no-var': 'error',
      'prefer-const': 'error',
      'no-unused-vars': ['error', { args: 'after-used', argsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['src/remote/assets/**/*.mjs'],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ['src/app/assets/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    files: ['tests/browser/**/*.mjs', 'bench/**/*.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
