import { expect, test } from 'vitest';
import { fixedOffsets, visibleRows } from './viewport';

test.each<[string, number[], number, number, number, [number, number]]>([
  ['the top of a long list', fixedOffsets(3000, 30), 0, 300, 0, [0, 10]],
  ['the middle, with a margin', fixedOffsets(3000, 30), 3000, 300, 60, [98, 112]],
  ['the end', fixedOffsets(3000, 30), 89700, 300, 0, [2990, 3000]],
  ['an empty list', fixedOffsets(0, 30), 0, 300, 240, [0, 0]],
  ['rows of two heights', [0, 28, 64, 100, 128, 164], 70, 40, 0, [2, 4]],
])('%s', (_, offsets, top, height, margin, range) => {
  expect(visibleRows(offsets, { top, height }, margin)).toEqual(range);
});
