// The root of the page: it owns the shell store, follows its state and lays out the
// screens, handing each its state and the store's actions.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge } from './bridge';
import { ChatView } from './chat/ChatView';
import { CommandPalette } from './palette/CommandPalette';
import { buildPaletteItems, type PaletteActions } from './palette/paletteItems';
import { SettingsDialog } from './settings/SettingsDialog';
import type { Draft } from './settings/settingsRules';
import { ShellStore, hasRoot, needModels, welcomeShown, type ShellState } from './shell/store';
import { browserThemeEnv, readTheme, setTheme, type ThemeChoice } from './theme';
import type { AssistantMessage, FolderNode } from './types';
import { SourcePanel } from './source/SourcePanel';
import { UpdateDialog } from './update/UpdateDialog';
import type { UpdateInfoView } from './update/updateRules';
import { StatusView } from './status/StatusView';
import type { StatusReportView } from './status/statusRules';
import { WelcomeScreen } from './welcome/WelcomeScreen';
import type { HardwareView, ModelsStatusView } from './welcome/welcomeRules';
import { Sidebar } from './sidebar/Sidebar';
import { SidebarSplitter } from './sidebar/SidebarSplitter';
import { clamp_sidebar_width, readSidebarWidth, SIDEBAR_DEFAULT, storeSidebarWidth } from './sidebar/sidebarRules';

export interface AppShellProps {
  bridge: Bridge;
}

export function AppShell({ bridge }: AppShellProps) {
  const store = useMemo(
    () =>
      new ShellStore(bridge, {
        setTitle: (t) => (document.title = t),
        writeClipboard: (text) => bridge.copyText(text),
      }),
    [bridge],
  );
  const [state, setState] = useState(store.state);
  const chatEl = useRef<HTMLDivElement>(null);

  // Stable callbacks, so that unchanged messages are not drawn again.
  const actions = useMemo(
    () => ({
      onQuestion: (text: string) => store.setQuestion(text),
      onSubmit: () => void store.submit(),
      onCancel: () => store.cancelAnswer(),
      onOpenSource: (m: AssistantMessage, label: string) => void store.openSource(m, label),
      onToggleShowAll: (m: AssistantMessage) => store.toggleShowAll(m),
      onClearError: () => store.clearError(),
      onOpenSettings: () => store.openSettings(),
      onChooseRoot: () => void store.chooseRoot(),
      onCloseSource: () => store.closeSource(),
      onOpenOriginal: (relPath: string) => void store.openOriginal(relPath),
      onRescan: () => void store.startRescan(),
      onToggleFolder: (node: FolderNode) => void store.toggleFolder(node),
      onForgetFolder: (rel: string) => void store.forgetFolder(rel),
      onOpenStatus: () => void store.openStatus(),
      onOpenPalette: () => store.update({ paletteOpen: true }),
      onStartDownload: () => void store.startDownload(),
      onCancelDownload: () => store.cancelDownload(),
      onImportModel: (id: string) => void store.importModel(id),
      onOpenLink: (url: string) => store.openLink(url),
      onCloseStatus: () => store.closeStatus(),
      onCopyStatus: () => void store.copyStatus(),
      onRefreshStatus: () => void store.loadStatus(),
      onOpenDataDir: () => void store.openDataDir(),
      onClearTemp: () => void store.clearTemp(),
      onInstallUpdate: () => void store.installUpdate(),
      onLaterUpdate: () => store.laterUpdate(),
    }),
    [store],
  );
  const settingsActions = useMemo(
    () => ({
      onDraft: (field: keyof Draft, value: string) => store.setDraft(field, value),
      onPick: (field: 'llama_dir' | 'models_dir') => void store.pickInto(field),
      onSave: () => void store.saveSettings(),
      onClose: () => store.closeSettings(),
      onSetOcr: (on: boolean) => void store.setOcr(on),
      onToggleVision: (on: boolean) => void store.toggleVision(on),
      onSetMemory: (on: boolean) => void store.setSwitch('set_memory', on),
      onSetUpdateCheck: (on: boolean) => void store.setSwitch('set_update_check', on),
      onRestartEngine: () => void store.restartEngine(),
      onClearIndex: () => void store.clearIndex(),
      onClearHistory: () => void store.clearHistory(),
      onClearMemory: () => void store.clearMemory(),
    }),
    [store],
  );
  const width = useSidebarWidth();
  const theme = useThemeChoice();

  useEffect(() => {
    const unsubscribe = store.subscribe(setState);
    const onKey = (e: KeyboardEvent) => store.onKey(e);
    window.addEventListener('keydown', onKey);
    void store.start();
    return () => {
      unsubscribe();
      window.removeEventListener('keydown', onKey);
    };
  }, [store]);

  // Follow the conversation: a new message or more text of the last one scrolls down.
  const last = state.messages[state.messages.length - 1];
  useLayoutEffect(() => {
    const el = chatEl.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [state.messages.length, last?.text]);

  return (
    <div class="app-shell">
      {welcomeShown(state) && (
        <WelcomeScreen
          status={state.modelsStatus as unknown as ModelsStatusView}
          hardware={state.hardware as HardwareView | null}
          progress={state.modelProgress}
          busy={state.modelBusy || state.modelsStatus?.downloading === true}
          error={state.modelError}
          onStart={actions.onStartDownload}
          onCancel={actions.onCancelDownload}
          onImport={actions.onImportModel}
          onOpenLink={actions.onOpenLink}
        />
      )}
      <Sidebar
        appState={state.appState}
        docs={state.docs}
        tree={state.tree}
        scanning={state.scanning}
        progress={state.progress}
        engineMsg={state.engineMsg}
        width={width.value}
        {...actions}
      />
      <SidebarSplitter width={width.value} onChange={width.onChange} onCommit={width.onCommit} onReset={width.onReset} />
      <main class="main">
        {state.statusOpen && (
          <StatusView
            report={state.report as StatusReportView | null}
            loading={state.loading}
            error={state.statusError}
            copied={state.copied}
            note={state.note}
            onBack={actions.onCloseStatus}
            onCopy={actions.onCopyStatus}
            onRefresh={actions.onRefreshStatus}
            onOpenDataDir={actions.onOpenDataDir}
            onClearTemp={actions.onClearTemp}
          />
        )}
        <ChatView
          messages={state.messages}
          appName={state.appName}
          asking={state.asking}
          engineMsg={state.engineMsg}
          error={state.error}
          question={state.question}
          hasRoot={hasRoot(state)}
          needModels={needModels(state)}
          chatEl={chatEl}
          hidden={state.statusOpen}
          {...actions}
        />
      </main>
      {state.source && (
        <SourcePanel source={state.source} onClose={actions.onCloseSource} onOpenOriginal={actions.onOpenOriginal} />
      )}
      {state.paletteOpen && <PaletteHost state={state} store={store} onTheme={theme.set} />}
      {state.updateInfo && (
        <UpdateDialog
          info={state.updateInfo as unknown as UpdateInfoView}
          busy={state.updateBusy}
          error={state.updateError}
          progress={state.updateProgress}
          onInstall={actions.onInstallUpdate}
          onLater={actions.onLaterUpdate}
        />
      )}
      {state.settingsOpen && (
        <SettingsDialog
          appState={state.appState}
          hardware={state.hardware}
          visionBusy={state.visionBusy}
          visionProgress={state.visionProgress}
          draft={state.draft}
          theme={theme.value}
          onTheme={theme.set}
          {...settingsActions}
        />
      )}
    </div>
  );
}

const widthStorage = () => window.localStorage;

// The sidebar's width: read from storage for this window at start, clamped again when the
// window is resized, stored only when a drag or key ends.
function useSidebarWidth() {
  const [value, setValue] = useState(() => readSidebarWidth(widthStorage, window.innerWidth));
  const current = useRef(value);
  const set = (w: number) => {
    current.current = w;
    setValue(w);
  };
  useEffect(() => {
    const onResize = () => set(clamp_sidebar_width(current.current, window.innerWidth));
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  const handlers = useMemo(
    () => ({
      onChange: (w: number) => set(clamp_sidebar_width(w, window.innerWidth)),
      onCommit: () => storeSidebarWidth(widthStorage, current.current),
      onReset: () => {
        set(SIDEBAR_DEFAULT);
        storeSidebarWidth(widthStorage, SIDEBAR_DEFAULT);
      },
    }),
    [],
  );
  return { value, ...handlers };
}

// The stored theme choice; a change is stored and applied at once.
function useThemeChoice() {
  const [value, setValue] = useState<ThemeChoice>(() => readTheme(browserThemeEnv()));
  const set = useMemo(
    () => (choice: ThemeChoice) => {
      setTheme(browserThemeEnv(), choice);
      setValue(choice);
    },
    [],
  );
  return { value, set };
}

// The palette with its items, built only while it is open and again when what they show
// changes.
function PaletteHost({ state, store, onTheme }: { state: ShellState; store: ShellStore; onTheme: (c: ThemeChoice) => void }) {
  const act = useMemo<PaletteActions>(
    () => ({
      newConversation: () => void store.newConversation(),
      rescan: () => void store.startRescan(),
      chooseRoot: () => void store.chooseRoot(),
      openStatus: () => void store.openStatus(),
      openSettings: () => store.openSettings(),
      stop: () => store.cancelAnswer(),
      setTheme: onTheme,
      setOcr: (on) => void store.setOcr(on),
      restartEngine: () => void store.restartEngine(),
      clearIndex: () => void store.clearIndex(),
      clearMemory: () => void store.clearMemory(),
      clearHistory: () => void store.clearHistory(),
      openOriginal: (relPath) => void store.openOriginal(relPath),
      putQuestion: (text) => store.setQuestion(text),
    }),
    [store, onTheme],
  );
  const { appState, docs, messages, asking } = state;
  const items = useMemo(
    () => buildPaletteItems({ appState, docs, messages, asking }, act),
    [appState, docs, messages, asking, act],
  );
  const onClose = useMemo(() => () => store.update({ paletteOpen: false }), [store]);
  return <CommandPalette items={items} onClose={onClose} />;
}
