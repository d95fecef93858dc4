// How the pages cut long texts, in node: blocks of at most BLOCK_UNITS that
// end after a white space near their end when there is one, and previews,
// never between the halves of a surrogate pair.
//
// Run by ctest: node long_text.test.mjs (the arguments ctest adds are unused).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BLOCK_UNITS, cutPoint, preview, splitBlocks } from '../../src/remote/assets/long_text.mjs';

test('a text is cut into blocks that join back into it', () => {
  const cases = [
    ['', []],
    ['short', [5]],
    ['A'.repeat(2500), [1024, 1024, 452]],
    // After the last white space of a block's last quarter.
    ['word '.repeat(600), [1020, 1020, 960]],
    ['A'.repeat(700) + ' ' + 'A'.repeat(700), [1024, 377]],
    ['A'.repeat(800) + '\n' + 'A'.repeat(700), [801, 700]],
    // A pair of surrogates is never split.
    ['A'.repeat(1023) + '😀' + 'A', [1023, 3]],
  ];
  for (const [text, sizes] of cases) {
    const blocks = splitBlocks(text);
    assert.deepEqual(
      blocks.map((b) => b.length),
      sizes,
      text.slice(0, 20),
    );
    assert.equal(blocks.join(''), text);
    assert.ok(blocks.every((b) => b.length <= BLOCK_UNITS));
  }
});

test('a preview keeps the first units and marks the cut', () => {
  assert.equal(preview('short', 10), 'short');
  assert.equal(preview('abcdef', 3), 'abc…');
  assert.equal(preview('ab😀cd', 3), 'ab…');
  assert.equal(cutPoint('ab😀cd', 4), 4);
  assert.equal(cutPoint('ab', 4), 2);
});
