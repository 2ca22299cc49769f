// The library's documents as fixed 30 px rows, of which only those in view (and a few
// around them) are drawn: a library of thousands would otherwise cost hundreds of
// milliseconds per drawing. Rows are memoised, so a refresh that returns the same rows
// redraws nothing.

import { memo } from 'preact/compat';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { FILE_KIND_ICON, file_kind } from '../files';
import type { DocumentRow } from '../shell/types';
import { UiText } from '../text';
import { document_badge } from './sidebarRules';

export const ROW_HEIGHT = 30;
const OVERSCAN = 8;

export interface DocumentListProps {
  docs: DocumentRow[];
  indexing: string | null;
}

export function DocumentList({ docs, indexing }: DocumentListProps) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600 });

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    el.addEventListener('scroll', measure, { passive: true });
    return () => {
      observer?.disconnect();
      el.removeEventListener('scroll', measure);
    };
  }, []);

  const first = Math.max(0, Math.floor(view.top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(docs.length, Math.ceil((view.top + view.height) / ROW_HEIGHT) + OVERSCAN);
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
      <div class="doc-list" role="list" style={{ height: `${docs.length * ROW_HEIGHT}px` }}>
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
