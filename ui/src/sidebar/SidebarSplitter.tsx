// The handle on the sidebar's right edge: drag, arrow keys, Home and a double click set
// the width; the shell clamps it and decides when to store it.

import type { JSX } from 'preact';
import { useRef } from 'preact/hooks';
import { UiText } from '../text';
import { SIDEBAR_MAX, SIDEBAR_MIN } from './sidebarRules';

export interface SidebarSplitterProps {
  width: number;
  onChange: (width: number) => void;
  onCommit: () => void;
  onReset: () => void;
}

export function SidebarSplitter({ width, onChange, onCommit, onReset }: SidebarSplitterProps) {
  const drag = useRef<{ x: number; width: number } | null>(null);

  const onPointerDown = (e: JSX.TargetedPointerEvent<HTMLDivElement>) => {
    // A pen or touch may report no button at all.
    if (e.button !== 0 && e.button !== -1) return;
    drag.current = { x: e.clientX, width };
    e.currentTarget.setPointerCapture?.(e.pointerId);
    document.body.classList.add('resizing');
    e.preventDefault();
  };
  const onPointerMove = (e: JSX.TargetedPointerEvent<HTMLDivElement>) => {
    if (drag.current) onChange(drag.current.width + e.clientX - drag.current.x);
  };
  const end = () => {
    if (!drag.current) return;
    drag.current = null;
    document.body.classList.remove('resizing');
    onCommit();
  };
  const onKeyDown = (e: JSX.TargetedKeyboardEvent<HTMLDivElement>) => {
    const step = e.shiftKey ? 48 : 16;
    if (e.key === 'ArrowLeft') onChange(width - step);
    else if (e.key === 'ArrowRight') onChange(width + step);
    else if (e.key === 'Home') onReset();
    else return;
    e.preventDefault();
    onCommit();
  };

  return (
    <div
      class="splitter"
      role="separator"
      tabIndex={0}
      aria-orientation="vertical"
      aria-label={UiText.resizeSidebar}
      aria-valuemin={SIDEBAR_MIN}
      aria-valuemax={SIDEBAR_MAX}
      aria-valuenow={width}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={end}
      onPointerCancel={end}
      onKeyDown={onKeyDown}
      onDblClick={onReset}
    />
  );
}
