import { describe, expect, test } from 'vitest';
import { applyDocumentChanges, compareCodePoints } from './documentChanges';
import type { DocumentChanges, DocumentRow } from '../types';

const row = (id: number, rel_path: string, status = 'indexed'): DocumentRow => ({ id, rel_path, status });
const delta = (rows: DocumentRow[], removed: number[] = []): DocumentChanges => ({ mark: 9, full: false, rows, removed });

// UTF-8 byte order, as the core sorts.
const byteOrder = (a: string, b: string) => Buffer.compare(Buffer.from(a), Buffer.from(b));

describe('compareCodePoints', () => {
  test.each<[string, string, string]>([
    ['upper case before lower', 'B.txt', 'a.txt'],
    ['a prefix first', 'a', 'a.txt'],
    ['ASCII before Ä', 'z.txt', 'Ä.txt'],
    // UTF-16 puts U+1F600 (a surrogate pair) before U+FF5E; UTF-8 bytes after it.
    ['a character past U+FFFF after U+FF5E', '\uFF5E.txt', '\u{1F600}.txt'],
    ['two past U+FFFF by their code points', '\u{1F600}', '\u{1F601}'],
  ])('%s', (_, lower, higher) => {
    expect(byteOrder(lower, higher)).toBeLessThan(0);
    expect(compareCodePoints(lower, higher)).toBeLessThan(0);
    expect(compareCodePoints(higher, lower)).toBeGreaterThan(0);
    expect(compareCodePoints(lower, lower)).toBe(0);
  });
});

describe('applyDocumentChanges', () => {
  const list = [row(1, 'a.txt'), row(2, 'b.txt'), row(3, 'c.txt')];

  test('added, changed and removed rows land in their places; the rest keep their identity', () => {
    const next = applyDocumentChanges(list, delta([row(4, 'B.txt'), row(2, 'b.txt', 'queued'), row(5, 'd.txt')], [3]));
    expect(next.map((r) => [r.id, r.status])).toEqual([
      [4, 'indexed'],
      [1, 'indexed'],
      [2, 'queued'],
      [5, 'indexed'],
    ]);
    expect(next[1]).toBe(list[0]);
  });

  test('a renamed row moves; an unknown removed id is no harm', () => {
    const next = applyDocumentChanges(list, delta([row(1, 'x.txt')], [99]));
    expect(next.map((r) => r.id)).toEqual([2, 3, 1]);
  });

  test('no change keeps the list itself; a whole list replaces it', () => {
    expect(applyDocumentChanges(list, delta([]))).toBe(list);
    const whole = [row(7, 'z.txt')];
    expect(applyDocumentChanges(list, { mark: 1, full: true, rows: whole, removed: [] })).toBe(whole);
  });

  test('the list stays right after many changes', () => {
    // A seeded walk of adds, renames, status changes and removals, each delta checked
    // against the library it came from.
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const names = ['a', 'B', 'ä', 'Ö', '\u{1F600}', '\uFF5E', 'z', 'mapp/a', 'mapp/B'];
    const library = new Map<number, DocumentRow>();
    let shown: DocumentRow[] = [];
    let nextId = 1;
    for (let round = 0; round < 300; round++) {
      const changed = new Map<number, DocumentRow>();
      const removed: number[] = [];
      for (let n = random(6); n > 0; n--) {
        const ids = [...library.keys()];
        const pick = random(4);
        if (pick === 0 || ids.length === 0) {
          const r = row(nextId++, `${names[random(names.length)]}-${random(1000)}.txt`);
          library.set(r.id, r);
          changed.set(r.id, r);
        } else if (pick === 3) {
          const id = ids[random(ids.length)];
          library.delete(id);
          changed.delete(id);
          removed.push(id);
        } else {
          const old = library.get(ids[random(ids.length)])!;
          const r = pick === 1 ? row(old.id, `${names[random(names.length)]}-${random(1000)}.txt`) : row(old.id, old.rel_path, 'queued');
          library.set(r.id, r);
          changed.set(r.id, r);
        }
      }
      const rows = [...changed.values()].sort((a, b) => byteOrder(a.rel_path, b.rel_path) || a.id - b.id);
      shown = applyDocumentChanges(shown, delta(rows, removed));
      const expected = [...library.values()].sort((a, b) => byteOrder(a.rel_path, b.rel_path) || a.id - b.id);
      expect(shown.map((r) => r.rel_path)).toEqual(expected.map((r) => r.rel_path));
      expect(new Set(shown.map((r) => r.id))).toEqual(new Set(expected.map((r) => r.id)));
    }
  });
});
