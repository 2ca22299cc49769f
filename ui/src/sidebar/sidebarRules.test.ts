import { describe, expect, test } from 'vitest';
import {
  clamp_sidebar_width,
  document_badge,
  readSidebarWidth,
  root_name,
  storeSidebarWidth,
  SIDEBAR_WIDTH_KEY,
} from './sidebarRules';

const doc = (over: Record<string, unknown>) => ({ id: 1, rel_path: 'a/b.pdf', status: 'indexed', availability: 'available', chunks: 0, ...over });

describe('document_badge', () => {
  test.each<[string, Record<string, unknown>, string | null, string, string]>([
    ['unavailable whatever its status', { availability: 'unavailable', status: 'indexed' }, null, 'Otillgänglig', 'red'],
    ['unavailable while being indexed', { availability: 'unavailable' }, 'a/b.pdf', 'Otillgänglig', 'red'],
    ['being indexed', { status: 'queued' }, 'a/b.pdf', 'Indexeras', 'yellow'],
    ['being indexed with an error', { status: 'error' }, 'a/b.pdf', 'Indexeras', 'red'],
    ['queued with chunks', { status: 'queued', chunks: 4 }, null, 'Uppdateras', 'yellow'],
    ['queued without chunks', { status: 'queued' }, 'other.pdf', 'Köad', 'yellow'],
    ['indexed', {}, null, 'Klar', 'green'],
    ['unsupported', { status: 'unsupported' }, null, 'Stöds inte', 'neutral'],
    ['error', { status: 'error' }, null, 'Fel', 'red'],
    ['an unknown status unchanged', { status: 'hidden' }, null, 'hidden', 'neutral'],
  ])('%s', (_, over, indexing, text, colour) => {
    expect(document_badge(doc(over), indexing)).toEqual({ text, colour });
  });
});

test.each([
  ['C:\\Docs\\Projekt\\', 'Projekt'],
  ['/home/anna/Dokument/', 'Dokument'],
  ['/home/anna/Dokument', 'Dokument'],
  ['/', '/'],
  ['\\\\', '\\\\'],
  ['D:', 'D:'],
])('root name of %s is %s', (path, name) => {
  expect(root_name(path)).toBe(name);
});

describe('sidebar width', () => {
  test.each<[number, number, number]>([
    [500, 800, 440],
    [300, 500, 220],
    [1000, 1920, 560],
    [100, 1920, 220],
    [NaN, 1280, 288],
    [Infinity, 1280, 288],
    [300.6, 1280, 301],
  ])('clamp %s in a %s px window gives %s', (width, win, expected) => {
    expect(clamp_sidebar_width(width, win)).toBe(expected);
  });

  const memory = (value?: string) => {
    const data = new Map<string, string>(value === undefined ? [] : [[SIDEBAR_WIDTH_KEY, value]]);
    return {
      data,
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => void data.set(k, v),
      removeItem: (k: string) => void data.delete(k),
    };
  };

  test.each<[string | undefined, number, number]>([
    ['1000', 1920, 560],
    ['400', 1920, 400],
    ['400', 800, 400],
    ['abc', 1920, 288],
    ['0', 1920, 288],
    ['', 1920, 288],
    [undefined, 1920, 288],
  ])('stored %s on a %s px window opens at %s', (stored, win, expected) => {
    expect(readSidebarWidth(() => memory(stored), win)).toBe(expected);
  });

  test('storage that throws reads the default and stores nothing without failing', () => {
    const throwing = () => {
      throw new Error('denied');
    };
    expect(readSidebarWidth(throwing, 1920)).toBe(288);
    expect(() => storeSidebarWidth(throwing, 300)).not.toThrow();
    const bad = { getItem: throwing, setItem: throwing, removeItem: throwing };
    expect(readSidebarWidth(() => bad, 1920)).toBe(288);
    expect(() => storeSidebarWidth(() => bad, 300)).not.toThrow();
  });

  test('288 removes the key, another width stores its decimal text', () => {
    const s = memory('400');
    storeSidebarWidth(() => s, 320);
    expect(s.data.get(SIDEBAR_WIDTH_KEY)).toBe('320');
    storeSidebarWidth(() => s, 288);
    expect(s.data.has(SIDEBAR_WIDTH_KEY)).toBe(false);
  });
});
