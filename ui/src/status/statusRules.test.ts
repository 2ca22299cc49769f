import { describe, expect, test } from 'vitest';
import { clearedNote, diskPercent, formatCount, formatTime, overallHealth, recentBars, statusSize, typeBars } from './statusRules';

describe('formatting', () => {
  test('counts and times the Swedish way', () => {
    expect(formatCount(1234567)).toBe(new Intl.NumberFormat('sv-SE').format(1234567));
    const ms = Date.UTC(2026, 2, 14, 9, 30);
    expect(formatTime(ms)).toBe(new Intl.DateTimeFormat('sv-SE', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(ms)));
    expect(formatTime(null)).toBe('–');
    expect(formatTime(0)).toBe('–');
  });

  test.each([
    [0, '0 kB'],
    [1, '1 kB'],
    [2048, '2 kB'],
    [1048575, '1024 kB'],
    [1048576, '1 MB'],
    [3 * 1024 ** 3, '3,0 GB'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(statusSize(bytes)).toBe(text);
  });

  test.each([
    [0, 0, 'Det fanns inget att rensa.'],
    [1, 2048, 'Rensade 1 fil (2 kB).'],
    [3, 5 * 1024 * 1024, 'Rensade 3 filer (5 MB).'],
  ])('clearing %s files of %s bytes', (files, bytes, text) => {
    expect(clearedNote(files, bytes)).toBe(text);
  });
});

test.each<[string[], string]>([
  [[], 'ok'],
  [['ok', 'info'], 'info'],
  [['warn', 'error', 'ok'], 'error'],
  [['warn', 'odd'], 'warn'],
])('the worst of %j is %s', (levels, worst) => {
  expect(overallHealth(levels.map((level) => ({ level })))).toBe(worst);
});

test('at most 10 type bars, each against the largest of all', () => {
  const byType = Array.from({ length: 14 }, (_, i): [string, number] => [`t${i}`, i === 13 ? 50 : 5]);
  const bars = typeBars(byType);
  expect(bars.map((b) => b.ext)).toEqual(['t0', 't1', 't2', 't3', 't4', 't5', 't6', 't7', 't8', 't9']);
  expect(bars[0].percent).toBe(10);
});

test('disk bars are at least 1 %', () => {
  expect(diskPercent(1, 10_000)).toBe(1);
  expect(diskPercent(0, 0)).toBe(1);
  expect(diskPercent(50, 200)).toBe(25);
});

test('recent bars: the oldest left, at least 6 %, the speed with a decimal comma', () => {
  const bars = recentBars([
    { tokens_per_sec: 12.34, created_ms: 3000 },
    { tokens_per_sec: 0.2, created_ms: 2000 },
    { tokens_per_sec: 6.17, created_ms: 1000 },
  ]);
  expect(bars.map((b) => Math.round(b.percent))).toEqual([50, 6, 100]);
  expect(bars[2].tip).toBe(`12,3 tokens/s · ${formatTime(3000)}`);
});
