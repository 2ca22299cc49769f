// The command palette: a search field over the ranked items, driven from the keyboard.
// Running an item closes the palette first and acts in a later microtask, so the action
// sees the palette closed.

import { CornerDownLeft, Search } from 'lucide-preact';
import type { JSX } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { UiText } from '../text';
import { paletteKey, rankItems, type PaletteItem } from './paletteRules';

export interface CommandPaletteProps {
  items: PaletteItem[];
  onClose: () => void;
}

export function CommandPalette({ items, onClose }: CommandPaletteProps) {
  // Mounted afresh at each opening: the query starts empty.
  const [query, setQuery] = useState('');
  const [index, setIndex] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const sections = useMemo(() => rankItems(items, query), [items, query]);
  const flat = useMemo(() => sections.flatMap((s) => s.items), [sections]);
  const active = flat[Math.min(index, flat.length - 1)] as PaletteItem | undefined;

  useEffect(() => input.current?.focus(), []);
  useEffect(() => {
    if (active) document.getElementById(`cmd-${active.id}`)?.scrollIntoView({ block: 'nearest' });
  }, [active]);

  const run = (item: PaletteItem) => {
    onClose();
    void Promise.resolve().then(item.run);
  };
  const onKeyDown = (e: JSX.TargetedKeyboardEvent<HTMLInputElement>) => {
    const result = paletteKey(e.key, index, flat.length);
    if (!result) return;
    e.preventDefault();
    setIndex(result.index);
    if (result.action === 'close') onClose();
    else if (result.action === 'run' && active) run(active);
  };

  return (
    <div
      class="backdrop palette-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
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
        <div class="palette-list" id="palette-list" role="listbox" aria-label={UiText.paletteTitle}>
          {flat.length === 0 && <div class="palette-none">{UiText.paletteNone}</div>}
          {sections.map((section, si) =>
            section.caption == null ? (
              section.items.map((item) => <Option item={item} active={item === active} onHover={setIndex} flat={flat} onRun={run} />)
            ) : (
              <div role="group" aria-labelledby={`palette-group-${si}`} key={section.caption}>
                <div class="palette-caption" id={`palette-group-${si}`} role="presentation">
                  {section.caption}
                </div>
                {section.items.map((item) => (
                  <Option item={item} active={item === active} onHover={setIndex} flat={flat} onRun={run} />
                ))}
              </div>
            ),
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
  active: boolean;
  flat: PaletteItem[];
  onHover: (index: number) => void;
  onRun: (item: PaletteItem) => void;
}

function Option({ item, active, flat, onHover, onRun }: OptionProps) {
  const Icon = item.icon;
  return (
    <div
      key={item.id}
      id={`cmd-${item.id}`}
      role="option"
      aria-selected={active}
      class={active ? 'palette-option palette-option-active' : 'palette-option'}
      onMouseMove={() => {
        if (!active) onHover(flat.indexOf(item));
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
}
