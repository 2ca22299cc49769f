import { expect, test } from 'vitest';
import { graphicsSize, memoryHintText } from './settingsRules';
import { UiText } from '../text';

test.each([
  [8192, '8 GB'],
  [7800, '7.6 GB'],
  [6656, '6.5 GB'],
])('%s MiB of graphics memory reads %s', (mib, text) => {
  expect(graphicsSize(mib)).toBe(text);
});

test.each([
  [0, `${UiText.memoryHint} `],
  [1, `${UiText.memoryHint} 1 sparat minne.`],
  [3, `${UiText.memoryHint} 3 sparade minnen.`],
])('the memory hint with %s memories', (count, text) => {
  expect(memoryHintText(count)).toBe(text);
});
