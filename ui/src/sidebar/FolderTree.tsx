// The subfolder tree: one row button per folder, children below their parent, indented
// with a guide line per level. The tree is flattened into fixed 26 px rows of which only
// those in view are drawn: the core's bound is 3,000 folders. The tree does not scroll by
// itself: it lies in the subfolder section, which scrolls as a whole with the missing
// folders below it, and "in view" means in view of that section. A click hands the node
// to the shell, which decides the rule change from its state.

import { Folder, FolderCheck, FolderX } from 'lucide-preact';
import { memo } from 'preact/compat';
import { useMemo, useRef } from 'preact/hooks';
import type { RefObject } from 'preact';
import { UiText } from '../text';
import type { FolderNode } from '../types';
import { fixedOffsets, useViewport, visibleRows } from '../viewport';

const TAGS: Readonly<Record<string, string>> = {
  included: UiText.stateIncluded,
  inherited: UiText.stateInherited,
  excluded: UiText.stateExcluded,
};

export const FOLDER_ROW_HEIGHT = 26;
export const INDENT = 19;

export interface FolderTreeProps {
  nodes: FolderNode[];
  onToggle: (node: FolderNode) => void;
  // The box the tree scrolls in.
  scroller: RefObject<HTMLElement>;
}

interface FlatRow {
  node: FolderNode;
  depth: number;
}

export function flattenTree(nodes: FolderNode[]): FlatRow[] {
  const rows: FlatRow[] = [];
  const walk = (list: FolderNode[], depth: number) => {
    for (const node of list) {
      rows.push({ node, depth });
      if (node.children.length > 0) walk(node.children, depth + 1);
    }
  };
  walk(nodes, 0);
  return rows;
}

// Memoised by the node list's identity: the shell keeps an unchanged tree as it was.
export const FolderTree = memo(function FolderTree({ nodes, onToggle, scroller }: FolderTreeProps) {
  const list = useRef<HTMLDivElement>(null);
  const view = useViewport(scroller, list);
  const rows = useMemo(() => flattenTree(nodes), [nodes]);
  const offsets = useMemo(() => fixedOffsets(rows.length, FOLDER_ROW_HEIGHT), [rows.length]);
  const [first, end] = visibleRows(offsets, view);
  const drawn = [];
  for (let i = first; i < end; i++) {
    const { node, depth } = rows[i];
    drawn.push(<FolderRow key={node.rel} node={node} depth={depth} top={offsets[i]} onToggle={onToggle} />);
  }
  return (
    <div class="folder-tree" role="list" ref={list} style={{ height: `${offsets[rows.length]}px` }}>
      {drawn}
    </div>
  );
});

interface FolderRowProps {
  node: FolderNode;
  depth: number;
  top: number;
  onToggle: (n: FolderNode) => void;
}

const FolderRow = memo(function FolderRow({ node, depth, top, onToggle }: FolderRowProps) {
  const Icon = node.state === 'excluded' ? FolderX : node.state === 'none' ? Folder : FolderCheck;
  const tag = Object.hasOwn(TAGS, node.state) ? TAGS[node.state] : null;
  return (
    <div class="folder-item" role="listitem" style={{ top: `${top}px` }}>
      {depth > 0 && <span class="folder-guides" style={{ width: `${depth * INDENT}px` }} aria-hidden="true" />}
      <button type="button" class={`folder-row folder-${node.state}`} title={node.rel} onClick={() => onToggle(node)}>
        <Icon size={14} class="icon folder-icon" aria-hidden="true" />
        <span class="folder-name">{node.name}</span>
        {tag && <span class="folder-tag">{tag}</span>}
      </button>
    </div>
  );
});
