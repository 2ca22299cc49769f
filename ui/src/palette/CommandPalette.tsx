// The command palette: a search field over the ranked items, driven from the keyboard.
// Running an item closes the palette first and acts in a later microtask, so the action
// sees the palette closed.

import { CornerDownLeft, Search } from 'lucide-preact';
import type { JSX } from 'preact';
import { memo } from 'preact/compat';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useBackdropClose } from '../backdrop';
import { UiText } from '../text';
import { useViewport, visibleRows } from '../viewport';
import { paletteKey, rankItems, type PaletteItem } from './paletteRules';

export interface CommandPaletteProps {
  items: PaletteItem[];
  onClose: () => void;
}

const OPTION_HEIGHT = 36;
const CAPTION_HEIGHT = 28;

type Row = { caption: string } | { item: PaletteItem; index: number };

export function CommandPalette({ items, onClose }: CommandPaletteProps) {
  // Mounted afresh at each opening: the query starts empty.
  const [query, setQuery] = useState('');
  const [index, setIndex] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const backdrop = useBackdropClose(onClose);
  const sections = useMemo(() => rankItems(items, query), [items, query]);
  // One row per caption and item, and each row's top: only the rows in view are drawn.
  const { rows, flat, offsets } = useMemo(() => {
    const rows: Row[] = [];
    const flat: PaletteItem[] = [];
    const offsets = [0];
    for (const section of sections) {
      if (section.caption != null) {
        rows.push({ caption: section.caption });
        offsets.push(offsets[offsets.length - 1] + CAPTION_HEIGHT);
      }
      for (const item of section.items) {
        rows.push({ item, index: flat.length });
        flat.push(item);
        offsets.push(offsets[offsets.length - 1] + OPTION_HEIGHT);
      }
    }
    return { rows, flat, offsets };
  }, [sections]);
  const view = useViewport(list);
  const current = Math.min(index, flat.length - 1);
  const active = flat[current] as PaletteItem | undefined;

  useEffect(() => input.current?.focus(), []);
  // The highlighted item into view, to the nearest edge.
  useEffect(() => {
    const el = list.current;
    if (!el || !active) return;
    const row = rows.findIndex((r) => 'item' in r && r.item === active);
    const top = offsets[row];
    const bottom = offsets[row + 1];
    if (top < el.scrollTop) el.scrollTop = top;
    else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = bottom - el.clientHeight;
  }, [active, rows, offsets]);

  const run = useCallback(
    (item: PaletteItem) => {
      onClose();
      void Promise.resolve().then(item.run);
    },
    [onClose],
  );
  const onKeyDown = (e: JSX.TargetedKeyboardEvent<HTMLInputElement>) => {
    const result = paletteKey(e.key, current < 0 ? 0 : current, flat.length);
    if (!result) return;
    e.preventDefault();
    setIndex(result.index);
    if (result.action === 'close') onClose();
    else if (result.action === 'run' && active) run(active);
  };

  const [first, end] = visibleRows(offsets, view);
  const drawn = [];
  for (let i = first; i < end; i++) {
    const row = rows[i];
    const top = offsets[i];
    drawn.push(
      'caption' in row ? (
        <div key={`group-${row.caption}`} class="palette-caption" role="presentation" style={{ top: `${top}px` }}>
          {row.caption}
        </div>
      ) : (
        <Option key={row.item.id} item={row.item} index={row.index} top={top} active={row.item === active} onHover={setIndex} onRun={run} />
      ),
    );
  }

  return (
    <div class="backdrop palette-backdrop" {...backdrop}>
      <div class="palette" role="dialog" aria-modal="true" aria-label={UiText.paletteTitle}>
        <div class="palette-search">
          <Search size={16} class="icon" aria-hidden="true" />
          <input
            ref={input}
            class="palette-input"
            role="combobox"
            aria-label={UiText.palettePlaceholder}
            aria-expanded="true"
            aria-controls="palette-list"
            aria-autocomplete="list"
            aria-activedescendant={active ? `cmd-${active.id}` : undefined}
            autocomplete="off"
            spellcheck={false}
            placeholder={UiText.palettePlaceholder}
            value={query}
            onInput={(e) => {
              setQuery(e.currentTarget.value);
              setIndex(0);
            }}
            onKeyDown={onKeyDown}
          />
          <span class="kbd">Esc</span>
        </div>
        <div class="palette-list" id="palette-list" role="listbox" aria-label={UiText.paletteTitle} ref={list}>
          {flat.length === 0 ? (
            <div class="palette-none">{UiText.paletteNone}</div>
          ) : (
            <div class="palette-rows" style={{ height: `${offsets[rows.length]}px` }}>
              {drawn}
            </div>
          )}
        </div>
        <div class="palette-foot" aria-hidden="true">
          <span class="kbd">↑</span>
          <span class="kbd">↓</span> {UiText.paletteNavigate}
          <CornerDownLeft size={13} /> {UiText.paletteSelect}
          <span class="kbd">Esc</span> {UiText.paletteClose}
        </div>
      </div>
    </div>
  );
}

interface OptionProps {
  item: PaletteItem;
  index: number;
  top: number;
  active: boolean;
  onHover: (index: number) => void;
  onRun: (item: PaletteItem) => void;
}

const Option = memo(function Option({ item, index, top, active, onHover, onRun }: OptionProps) {
  const Icon = item.icon;
  return (
    <div
      id={`cmd-${item.id}`}
      role="option"
      aria-selected={active}
      class={active ? 'palette-option palette-option-active' : 'palette-option'}
      style={{ top: `${top}px` }}
      onMouseMove={() => {
        if (!active) onHover(index);
      }}
      onClick={() => onRun(item)}
    >
      <Icon size={15} class="icon" aria-hidden="true" />
      <span class="palette-title">{item.title}</span>
      {item.hint && <span class="palette-hint">{item.hint}</span>}
      {item.kbd && (
        <span class="palette-kbd" aria-hidden="true">
          {item.kbd.map((k) => (
            <span class="kbd">{k}</span>
          ))}
        </span>
      )}
    </div>
  );
});
