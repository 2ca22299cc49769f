// The document list kept up to date from `list_document_changes`: the page holds the last
// list and applies each answer's rows and removals to it, so a refresh costs what changed
// rather than the whole library.
//
// The core orders rows by `rel_path` byte for byte (UTF-8); the page's strings are UTF-16,
// whose own order differs for characters above U+FFFF, so the merge compares code points,
// which order as UTF-8 bytes do.

import type { DocumentChanges, DocumentRow } from '../types';

// Code-point order of two strings: negative, zero or positive.
export function compareCodePoints(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    const xs = x >= 0xd800 && x <= 0xdfff;
    const ys = y >= 0xd800 && y <= 0xdfff;
    // A surrogate starts a code point above U+FFFF, after every one it is compared with
    // here; two surrogates at one place order as their code points do.
    if (xs !== ys) return xs ? 1 : -1;
    return x - y;
  }
  return a.length - b.length;
}

// The list after one answer. A whole list replaces it; otherwise the changed and removed
// rows leave it, the changed ones come back in their place, and every other row keeps
// its identity. An answer without changes returns `list` itself.
export function applyDocumentChanges(list: DocumentRow[], changes: DocumentChanges): DocumentRow[] {
  if (changes.full) return changes.rows;
  if (changes.rows.length === 0 && changes.removed.length === 0) return list;
  const leaving = new Set<number>(changes.removed);
  for (const row of changes.rows) leaving.add(row.id);
  const kept = list.filter((row) => !leaving.has(row.id));
  const rows = changes.rows;
  const merged: DocumentRow[] = new Array(kept.length + rows.length);
  let i = 0;
  let j = 0;
  let k = 0;
  while (i < kept.length && j < rows.length) {
    merged[k++] = compareCodePoints(rows[j].rel_path, kept[i].rel_path) < 0 ? rows[j++] : kept[i++];
  }
  while (i < kept.length) merged[k++] = kept[i++];
  while (j < rows.length) merged[k++] = rows[j++];
  return merged;
}
