// The subfolder tree: one row button per folder, nested lists for children. A click hands
// the node to the shell, which decides the rule change from its state.

import { Folder, FolderCheck, FolderX } from 'lucide-preact';
import { memo } from 'preact/compat';
import type { FolderNode } from '../shell/types';
import { UiText } from '../text';

const TAGS: Readonly<Record<string, string>> = {
  included: UiText.stateIncluded,
  inherited: UiText.stateInherited,
  excluded: UiText.stateExcluded,
};

export interface FolderTreeProps {
  nodes: FolderNode[];
  onToggle: (node: FolderNode) => void;
}

// Memoised by the node list's identity: the shell keeps an unchanged tree as it was.
export const FolderTree = memo(function FolderTree({ nodes, onToggle }: FolderTreeProps) {
  return (
    <ul class="folder-tree">
      {nodes.map((node) => (
        <FolderRow key={node.rel} node={node} onToggle={onToggle} />
      ))}
    </ul>
  );
});

const FolderRow = memo(function FolderRow({ node, onToggle }: { node: FolderNode; onToggle: (n: FolderNode) => void }) {
  const Icon = node.state === 'excluded' ? FolderX : node.state === 'none' ? Folder : FolderCheck;
  const tag = Object.hasOwn(TAGS, node.state) ? TAGS[node.state] : null;
  return (
    <li>
      <button type="button" class={`folder-row folder-${node.state}`} title={node.rel} onClick={() => onToggle(node)}>
        <Icon size={14} class="icon folder-icon" aria-hidden="true" />
        <span class="folder-name">{node.name}</span>
        {tag && <span class="folder-tag">{tag}</span>}
      </button>
      {node.children.length > 0 && (
        <div class="folder-children">
          <FolderTree nodes={node.children} onToggle={onToggle} />
        </div>
      )}
    </li>
  );
});
