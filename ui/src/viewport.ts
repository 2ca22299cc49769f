// Drawing only the rows of a long list that are in view: the scroll box's viewport as
// state, and the range of rows of known heights that meets it. A library of thousands
// would otherwise cost hundreds of milliseconds per drawing.

import type { RefObject } from 'preact';
import { useLayoutEffect, useState } from 'preact/hooks';

export interface Viewport {
  top: number;
  height: number;
}

// Follows the box's scrolling and size. With `content`, a list that scrolls inside the
// box below other things, the viewport is given in the list's own coordinates, so rows
// above or below what the box shows are left out just the same. Before the first
// measurement it assumes a tall window, so the first drawing already holds every row
// that can be seen.
export function useViewport(box: RefObject<HTMLElement>, content?: RefObject<HTMLElement>): Viewport {
  const [view, setView] = useState<Viewport>({ top: 0, height: 1200 });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const inner = content?.current ?? null;
    const measure = () => {
      const offset = inner ? inner.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop : 0;
      const top = el.scrollTop - offset;
      const height = el.clientHeight;
      setView((v) => (v.top === top && v.height === height ? v : { top, height }));
    };
    measure();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    if (inner) observer?.observe(inner);
    el.addEventListener('scroll', measure, { passive: true });
    return () => {
      observer?.disconnect();
      el.removeEventListener('scroll', measure);
    };
  }, [box, content]);
  return view;
}

// `offsets` holds each row's top and, last, the total height. Gives [first, end) of the
// rows that meet the viewport widened by `margin` pixels on each side.
export function visibleRows(offsets: number[], view: Viewport, margin = 240): [number, number] {
  const rows = offsets.length - 1;
  const from = view.top - margin;
  const to = view.top + view.height + margin;
  let lo = 0;
  let hi = rows;
  // The first row whose bottom lies below `from`.
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= from) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  while (end < rows && offsets[end] < to) end++;
  return [lo, end];
}

export function fixedOffsets(count: number, height: number): number[] {
  return Array.from({ length: count + 1 }, (_, i) => i * height);
}
