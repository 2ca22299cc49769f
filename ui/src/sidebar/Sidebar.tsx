// The left column: the root and its actions, the watch line, the scan's progress, the
// subfolder tree with the missing folders, the document list and the footer. State and
// callbacks come from the shell; this screen calls nothing itself.

import { Activity, Folder, RefreshCw, Search, Settings, TriangleAlert, type LucideIcon } from 'lucide-preact';
import { useRef } from 'preact/hooks';
import { stateWord, UiText } from '../text';
import type { DocumentRow, FolderNode, IndexProgress, StateSnapshot } from '../types';
import { DocumentList } from './DocumentList';
import { FolderTree } from './FolderTree';
import { root_name, WATCH_WORDS } from './sidebarRules';

export interface SidebarProps {
  appState: StateSnapshot | null;
  docs: DocumentRow[];
  tree: FolderNode[];
  scanning: boolean;
  progress: IndexProgress | null;
  engineMsg: string;
  width: number;
  onChooseRoot: () => void;
  onRescan: () => void;
  onToggleFolder: (node: FolderNode) => void;
  onForgetFolder: (rel: string) => void;
  onOpenSettings: () => void;
  onOpenStatus: () => void;
  onOpenPalette: () => void;
}

export function Sidebar(props: SidebarProps) {
  const root = props.appState?.root ?? null;
  const subfolders = useRef<HTMLElement>(null);
  return (
    <aside class="sidebar" style={{ width: `${props.width}px` }}>
      <RootSection {...props} root={root} />
      {root && (
        // One scrolling box for the whole section, so the missing folders below a long tree
        // stay reachable; the tree draws only the rows this box shows.
        <section class="sidebar-section subfolders" aria-label={UiText.subfolders} ref={subfolders}>
          <h2 class="eyebrow">{UiText.subfolders}</h2>
          <p class="sidebar-help">{UiText.subfoldersHelp}</p>
          {props.tree.length === 0 ? (
            <p class="sidebar-muted">{UiText.noSubfolders}</p>
          ) : (
            <FolderTree nodes={props.tree} onToggle={props.onToggleFolder} scroller={subfolders} />
          )}
          {(props.appState?.missing_folders ?? []).map((rel) => (
            <div class="missing-folder" key={rel}>
              <TriangleAlert size={13} class="icon" aria-hidden="true" />
              <span>
                {rel} – {UiText.missingFolder}
              </span>
              <button type="button" class="link-btn" onClick={() => props.onForgetFolder(rel)}>
                {UiText.forget}
              </button>
            </div>
          ))}
        </section>
      )}
      <section class="sidebar-section documents" aria-label={UiText.documents}>
        <h2 class="eyebrow sidebar-caption">
          {UiText.documents} <span class="mono doc-count">{props.docs.length}</span>
        </h2>
        {props.docs.length > 0 ? (
          <DocumentList docs={props.docs} indexing={props.progress?.current || null} />
        ) : (
          // The empty list's text asks for a root: with one chosen it would tell the user
          // to do what is done, while the scan's line above already says what is going on.
          !root && <p class="sidebar-muted">{UiText.noDocuments}</p>
        )}
      </section>
      <footer class="sidebar-footer">
        <FootButton icon={Settings} text={UiText.settings} keys={[',', 'Control+,']} onClick={props.onOpenSettings} />
        <FootButton icon={Activity} text={UiText.statusOpen} onClick={props.onOpenStatus} />
        <FootButton icon={Search} text={UiText.paletteOpen} keys={['K', 'Control+K']} onClick={props.onOpenPalette} />
      </footer>
    </aside>
  );
}

// A footer button; `keys` is the key cap after Ctrl and the shortcut as ARIA names it.
function FootButton(props: { icon: LucideIcon; text: string; keys?: [string, string]; onClick: () => void }) {
  const Icon = props.icon;
  return (
    <button
      type="button"
      class="btn btn-ghost btn-block sidebar-foot-btn"
      aria-keyshortcuts={props.keys?.[1]}
      onClick={props.onClick}
    >
      <Icon size={15} class="icon" aria-hidden="true" />
      <span class="grow">{props.text}</span>
      {props.keys && (
        <>
          <span class="kbd" aria-hidden="true">
            Ctrl
          </span>
          <span class="kbd" aria-hidden="true">
            {props.keys[0]}
          </span>
        </>
      )}
    </button>
  );
}

function RootSection(props: SidebarProps & { root: string | null }) {
  const { root, appState, scanning, progress, engineMsg } = props;
  const watch = appState?.watch_state ?? '';
  const message = appState?.watch_message ?? '';
  const dot = watch === 'active' ? 'dot dot-green' : watch === 'error' ? 'dot dot-red' : 'dot';
  let scanText: string = UiText.scanning;
  if (engineMsg) scanText = engineMsg;
  else if (progress?.current) scanText = `${progress.done}/${progress.total} ${progress.current}`;
  const determinate = progress != null && progress.total > 0;
  return (
    <section class="sidebar-section root-section" aria-label={UiText.folderTitle}>
      <h2 class="eyebrow">{UiText.folderTitle}</h2>
      {root ? (
        <div class="root-box">
          <Folder size={16} class="icon" aria-hidden="true" />
          <div class="root-text">
            <div class="root-name">{root_name(root)}</div>
            <div class="root-path" title={root}>
              {/* Elided at its start: the end of a path says most. */}
              <bdi>{root}</bdi>
            </div>
          </div>
        </div>
      ) : (
        <p class="sidebar-muted">{UiText.noRoot}</p>
      )}
      {root && appState?.root_available === false && (
        <div class="alert alert-warning root-missing" role="status">
          {UiText.rootMissing}
        </div>
      )}
      <div class="root-actions">
        <button type="button" class="btn btn-secondary btn-sm grow" onClick={props.onChooseRoot}>
          {root ? UiText.changeRoot : UiText.chooseRoot}
        </button>
        <button
          type="button"
          class="btn btn-secondary btn-sm btn-icon"
          aria-label={UiText.rescan}
          title={UiText.rescan}
          disabled={!root || scanning}
          onClick={props.onRescan}
        >
          <RefreshCw size={14} class={scanning ? 'spin' : ''} aria-hidden="true" />
        </button>
      </div>
      {root && (
        <div class="watch-line" title={message}>
          <span class={dot} aria-hidden="true" />
          <span class="watch-text">
            {UiText.watching}: {stateWord(WATCH_WORDS, watch)}
            {message ? ` – ${message}` : ''}
          </span>
        </div>
      )}
      {scanning && (
        <div class="scan-progress">
          <div class={determinate ? 'progress' : 'progress progress-indeterminate'}>
            <div
              class="progress-fill"
              style={determinate ? { width: `${Math.min(100, (100 * progress.done) / progress.total)}%` } : undefined}
            />
          </div>
          <div class="scan-text">{scanText}</div>
        </div>
      )}
    </section>
  );
}
