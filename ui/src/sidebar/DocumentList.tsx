// The library's documents as fixed 30 px rows, of which only those in view (and a few
// around them) are drawn. Rows are memoised, so a refresh that returns the same rows
// redraws nothing.

import { memo } from 'preact/compat';
import { useMemo, useRef } from 'preact/hooks';
import { FILE_KIND_ICON, file_kind } from '../files';
import { UiText } from '../text';
import type { DocumentRow } from '../types';
import { fixedOffsets, useViewport, visibleRows } from '../viewport';
import { document_badge } from './sidebarRules';

export const ROW_HEIGHT = 30;

export interface DocumentListProps {
  docs: DocumentRow[];
  indexing: string | null;
}

export function DocumentList({ docs, indexing }: DocumentListProps) {
  const box = useRef<HTMLDivElement>(null);
  const view = useViewport(box);
  const offsets = useMemo(() => fixedOffsets(docs.length, ROW_HEIGHT), [docs.length]);
  const [first, last] = visibleRows(offsets, view);
  const rows = [];
  for (let i = first; i < last; i++) {
    const doc = docs[i];
    // Only the row being indexed, before or after, needs to know the path.
    const current = indexing != null && doc.rel_path === indexing ? indexing : null;
    rows.push(<DocRow key={doc.id} doc={doc} index={i} current={current} />);
  }
  return (
    // Focusable, so the list scrolls from the keyboard too: its rows are not.
    <div class="doc-scroll" ref={box} tabIndex={0} aria-label={UiText.documents}>
      <div class="doc-list" role="list" style={{ height: `${offsets[docs.length]}px` }}>
        {rows}
      </div>
    </div>
  );
}

const KIND_CLASS: Readonly<Record<string, string>> = { pdf: 'kind-pdf', doc: 'kind-doc', image: 'kind-image', md: 'kind-md' };

const DocRow = memo(function DocRow({ doc, index, current }: { doc: DocumentRow; index: number; current: string | null }) {
  const kind = file_kind(doc.rel_path);
  const Icon = FILE_KIND_ICON[kind];
  const badge = document_badge(doc, current);
  const title = typeof doc.title === 'string' && doc.title !== '' ? doc.title : doc.rel_path;
  const tip = typeof doc.error === 'string' && doc.error !== '' ? doc.error : doc.rel_path;
  return (
    <div class="doc-row" role="listitem" title={tip} style={{ top: `${index * ROW_HEIGHT}px` }}>
      <Icon size={14} class={`icon ${KIND_CLASS[kind] ?? ''}`} aria-hidden="true" />
      <span class="doc-title">{title}</span>
      <span class={`badge${badge.colour === 'neutral' ? '' : ` badge-${badge.colour}`}`}>{badge.text}</span>
    </div>
  );
});
