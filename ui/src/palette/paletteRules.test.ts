import { describe, expect, test, vi } from 'vitest';
import { snapshot } from '../shell/fixtures';
import type { Message } from '../types';
import { buildPaletteItems, type PaletteActions } from './paletteItems';
import { normalize, palette_score, paletteKey, rankItems, type PaletteItem } from './paletteRules';

const actions = (): PaletteActions =>
  new Proxy({} as PaletteActions, { get: (t, k) => ((t as unknown as Record<string | symbol, unknown>)[k] ??= vi.fn()) });

const items = (over: Partial<Parameters<typeof buildPaletteItems>[0]> = {}, act = actions()) =>
  buildPaletteItems({ appState: snapshot() as never, docs: [], messages: [], asking: false, ...over }, act);

const ids = (list: PaletteItem[]) => list.map((i) => i.id);
const ranked = (list: PaletteItem[], q: string) => rankItems(list, q).flatMap((s) => s.items);

describe('palette_score', () => {
  test('ljus scores Ljust läge at twice 30 + 4 − 0.1', () => {
    expect(2 * palette_score('Ljust läge', 'ljus')).toBeCloseTo(67.8, 10);
    expect(2 * palette_score('Ett ljust x', 'ljus')).toBeCloseTo(2 * (20 + 4 - 0.11), 10);
  });

  test.each<[string, string, number]>([
    ['Mörkt läge', 'mork', 30 + 4 - 0.1],
    ['Åtgärder', 'a', 30 + 1 - 0.08],
    ['rapport-2023.pdf', '2023', 20 + 4 - 0.16],
    ['Radera minnet', 'minne radera', 20 + 5 + 30 + 6 - 0.13],
    ['Radera minnet', 'inne', 8 + 4 - 0.13],
    ['Radera minnet', 'glöm', 0],
    ['Radera minnet', '   ', 1],
  ])('%s for %j', (candidate, query, score) => {
    expect(palette_score(candidate, query)).toBeCloseTo(score, 10);
  });

  test('normalising drops case and accents', () => {
    expect(normalize('Mörkt LÄGE Å')).toBe('morkt lage a');
  });
});

describe('ranking', () => {
  test('an empty query lists everything under its groups, in order', () => {
    const sections = rankItems(items({ docs: [{ id: 7, rel_path: 'a.pdf', title: 'A' }] }), ' ');
    expect(sections.map((s) => s.caption)).toEqual(['Åtgärder', 'Utseende', 'Data', 'Dokument']);
    expect(ids(sections[0].items)).toEqual(['new', 'rescan', 'root', 'status', 'settings']);
  });

  test.each<[string, string[]]>([
    // The shorter title scores a little higher.
    ['radera', ['clear-memory', 'clear-index', 'clear-history']],
    ['ta bort', ['clear-index', 'clear-memory', 'clear-history']],
    ['mork', ['theme-dark']],
  ])('%s keeps %j', (query, expected) => {
    expect(ids(ranked(items(), query))).toEqual(expected);
  });

  test('higher scores first, equal scores in their order', () => {
    const list = items();
    const tema = ranked(list, 'tema');
    expect(ids(tema)).toEqual(['theme-light', 'theme-dark', 'theme-system']);
    expect(ids(ranked(list, 'ljus'))[0]).toBe('theme-light');
  });
});

describe('items', () => {
  test('stop only while asking; OCR only when available, titled by the switch', () => {
    expect(ids(items())).not.toContain('stop');
    expect(ids(items({ asking: true }))).toContain('stop');
    expect(items().find((i) => i.id === 'ocr')?.title).toBe('Slå på OCR (text ur bilder)');
    expect(items({ appState: snapshot({ ocr: true }) as never }).find((i) => i.id === 'ocr')?.title).toBe('Slå av OCR (text ur bilder)');
    expect(ids(items({ appState: snapshot({ ocr_available: false }) as never }))).not.toContain('ocr');
  });

  test('ten questions, two equal, give the eight newest distinct ones, the newest first', () => {
    const texts = ['f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7', 'f8', 'f9', 'f9'];
    const messages: Message[] = texts.map((text) => ({ role: 'user', text }));
    const act = actions();
    const qs = items({ messages }, act).filter((i) => i.id.startsWith('q-'));
    expect(qs.map((q) => [q.id, q.title])).toEqual([
      ['q-1', 'f9'],
      ['q-2', 'f8'],
      ['q-3', 'f7'],
      ['q-4', 'f6'],
      ['q-5', 'f5'],
      ['q-6', 'f4'],
      ['q-7', 'f3'],
      ['q-8', 'f2'],
    ]);
    qs[0].run();
    expect(act.putQuestion).toHaveBeenCalledWith('f9');
  });

  test('a document opens its original, found by its path', () => {
    const act = actions();
    const list = items({ docs: [{ id: 3, rel_path: 'avtal/hyra.pdf', title: '' }] }, act);
    const doc = ranked(list, 'hyra')[0];
    expect([doc.id, doc.title, doc.hint]).toEqual(['doc-3', 'avtal/hyra.pdf', 'avtal/hyra.pdf']);
    doc.run();
    expect(act.openOriginal).toHaveBeenCalledWith('avtal/hyra.pdf');
  });
});

test.each<[string, number, number, { index: number; action: string | null } | null]>([
  ['ArrowDown', 4, 5, { index: 4, action: null }],
  ['ArrowDown', 1, 5, { index: 2, action: null }],
  ['ArrowUp', 0, 5, { index: 0, action: null }],
  ['Home', 3, 5, { index: 0, action: null }],
  ['End', 0, 5, { index: 4, action: null }],
  ['End', 0, 0, { index: 0, action: null }],
  ['ArrowDown', 0, 0, { index: 0, action: null }],
  ['Enter', 2, 5, { index: 2, action: 'run' }],
  ['Enter', 0, 0, { index: 0, action: null }],
  ['Escape', 2, 5, { index: 2, action: 'close' }],
  ['a', 2, 5, null],
])('%s at %s of %s', (key, index, count, expected) => {
  expect(paletteKey(key, index, count)).toEqual(expected);
});
