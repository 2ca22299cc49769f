import { describe, expect, test } from 'vitest';
import { format_size } from '../files';
import { blocked, hardwareLine, isWebUrl, listedModels, mainButtonText, modelProgressPercent, type ModelEntry } from './welcomeRules';

const GIB = 1024 ** 3;
const model = (id: string, state: string, optional = false): ModelEntry => ({
  id,
  title: id,
  size: GIB,
  state,
  optional,
  license: 'Apache 2.0',
  license_url: 'https://example.org/licens',
  partial_bytes: 0,
});

const status = (states: string[], remaining: number, free: number) => ({
  models: [...states.map((s, i) => model(`m${i}`, s)), model('vision', 'missing', true)],
  remaining_bytes: remaining,
  free_bytes: free,
  dir: '/data/models',
  downloading: false,
});

describe('the main button and blocking', () => {
  test.each<[string[], string]>([
    [['missing', 'ready'], 'Hämta modellerna'],
    [['corrupt', 'ready'], 'Hämta modellerna'],
    [['missing', 'partial'], 'Fortsätt hämtningen'],
    [['ready', 'unverified'], 'Kontrollera filerna'],
    [['ready', 'ready'], 'Kontrollera filerna'],
  ])('%j reads %s', (states, text) => {
    expect(mainButtonText(listedModels(status(states, 0, 0)))).toBe(text);
  });

  test('optional models are never listed', () => {
    expect(listedModels(status(['ready'], 0, 0)).map((m) => m.id)).toEqual(['m0']);
  });

  test.each<[string, string[], number, number, boolean]>([
    ['5.2 GiB free for 5 GiB blocks', ['missing'], 5 * GIB, 5.2 * GIB, true],
    ['5.3 GiB free for 5 GiB does not', ['missing'], 5 * GIB, 5.3 * GIB, false],
    ['exactly the margin does not', ['partial'], 5 * GIB, 5 * GIB + 256 * 1024 * 1024, false],
    ['ready never blocks', ['ready'], 5 * GIB, 0, false],
    ['unverified never blocks', ['unverified'], 5 * GIB, 0, false],
    ['only an optional model missing never blocks', [], 5 * GIB, 0, false],
  ])('%s', (_, states, remaining, free, expected) => {
    expect(blocked(status(states, remaining, free))).toBe(expected);
  });
});

test.each([
  [undefined, 0],
  [{ type: 'model_progress' as const, id: 'a', phase: 'download', done: 5, total: 0 }, 0],
  [{ type: 'model_progress' as const, id: 'a', phase: 'download', done: 1, total: 3 }, 100 / 3],
  [{ type: 'model_progress' as const, id: 'a', phase: 'verify', done: 9, total: 3 }, 100],
])('progress of %j is %s %', (event, percent) => {
  expect(modelProgressPercent(event)).toBeCloseTo(percent, 10);
});

test.each([
  [4294967296, '4,0 GB'],
  [734003200, '700 MB'],
])('a model of %s bytes reads %s', (bytes, text) => {
  expect(format_size(bytes)).toBe(text);
});

test.each([
  [null, /^Grafikkort kontrolleras/],
  [{ llama_found: false, chosen: { name: 'X', total_mib: 8192 } }, /^Grafikkort kontrolleras/],
  [{ llama_found: true, chosen: { name: 'Radeon RX 7600', total_mib: 8192 } }, /^Grafikkort: Radeon RX 7600 \(8,0 GB\)\. Tavro använder/],
  [{ llama_found: true, chosen: null }, /^Inget lämpligt grafikkort hittades/],
])('hardware line for %j', (hardware, expected) => {
  expect(hardwareLine(hardware)).toMatch(expected);
});

test.each([
  ['https://example.org/licens', true],
  ['http://example.org/', true],
  ['file:///etc/passwd', false],
  ['javascript:alert(1)', false],
  ['tavro://app/', false],
  ['inte en adress', false],
])('only web addresses open outside: %s', (url, ok) => {
  expect(isWebUrl(url)).toBe(ok);
});
