// The command palette's search: text normalised without case or accents, the fuzzy word
// score, the ranking of items and what each key does. Pure functions.

import type { LucideIcon } from 'lucide-preact';

export interface PaletteItem {
  id: string;
  group: string;
  title: string;
  hint?: string;
  icon: LucideIcon;
  kbd?: string[];
  keywords?: string;
  run: () => void;
}

// Lower case without combining accents: "Mörkt läge" reads "morkt lage", "Å" reads "a".
export function normalize(text: string): string {
  return text.toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '');
}

const WORD_START = new Set(['-', '_', '.', '/', '\\']);

export function palette_score(candidate: string, query: string): number {
  return scoreWords(normalize(candidate), queryWords(query));
}

function queryWords(query: string): string[] {
  return normalize(query)
    .split(/\s+/)
    .filter((w) => w !== '');
}

// The score of an already normalised text.
function scoreWords(text: string, words: string[]): number {
  if (words.length === 0) return 1;
  let score = 0;
  for (const word of words) {
    const at = text.indexOf(word);
    if (at < 0) return 0;
    const before = text[at - 1];
    score += at === 0 ? 30 : /\s/.test(before) || WORD_START.has(before) ? 20 : 8;
    score += word.length;
  }
  return score - 0.01 * text.length;
}

// Each item's texts are normalised once, not at every keystroke.
const NORMALIZED = new WeakMap<PaletteItem, [string, string]>();

function normalizedTexts(item: PaletteItem): [string, string] {
  let texts = NORMALIZED.get(item);
  if (!texts) {
    texts = [normalize(item.title), normalize([item.title, item.hint ?? '', item.keywords ?? ''].join(' '))];
    NORMALIZED.set(item, texts);
  }
  return texts;
}

export interface PaletteSection {
  caption: string | null;
  items: PaletteItem[];
}

// An empty query lists everything under its group captions; otherwise one ranked list.
export function rankItems(items: PaletteItem[], query: string): PaletteSection[] {
  if (query.trim() === '') {
    const groups = new Map<string, PaletteItem[]>();
    for (const item of items) {
      const list = groups.get(item.group);
      if (list) list.push(item);
      else groups.set(item.group, [item]);
    }
    return [...groups].map(([caption, list]) => ({ caption, items: list }));
  }
  const words = queryWords(query);
  const scored = items
    .map((item) => {
      const [title, joined] = normalizedTexts(item);
      return { item, score: Math.max(2 * scoreWords(title, words), scoreWords(joined, words)) };
    })
    .filter((s) => s.score > 0);
  // Array.prototype.sort is stable: equal scores keep their order.
  scored.sort((a, b) => b.score - a.score);
  return [{ caption: null, items: scored.map((s) => s.item) }];
}

export type PaletteKeyResult = { index: number; action: 'close' | 'run' | null } | null;

// What a key on the search field does with the highlight over `count` items; null for a
// key the palette leaves alone.
export function paletteKey(key: string, index: number, count: number): PaletteKeyResult {
  switch (key) {
    case 'Escape':
      return { index, action: 'close' };
    case 'ArrowDown':
      return { index: Math.max(0, Math.min(index + 1, count - 1)), action: null };
    case 'ArrowUp':
      return { index: Math.max(index - 1, 0), action: null };
    case 'Home':
      return { index: 0, action: null };
    case 'End':
      return { index: count === 0 ? index : count - 1, action: null };
    case 'Enter':
      return { index, action: count > 0 ? 'run' : null };
    default:
      return null;
  }
}
