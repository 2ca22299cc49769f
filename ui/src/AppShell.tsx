// The root of the page: it owns the shell store, follows its state and lays out the
// screens, handing each its state and the store's actions. The sidebar, the welcome
// screen, the status view and the dialogs have their slots here; their screens come
// later and read the state the store already keeps.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge } from './bridge';
import { ChatView } from './chat/ChatView';
import { ShellStore, hasRoot, needModels, welcomeShown } from './shell/store';
import type { AssistantMessage } from './shell/types';
import { SourcePanel } from './source/SourcePanel';

export interface AppShellProps {
  bridge: Bridge;
}

export function AppShell({ bridge }: AppShellProps) {
  const store = useMemo(() => new ShellStore(bridge, { setTitle: (t) => (document.title = t) }), [bridge]);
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
    }),
    [store],
  );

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
      {welcomeShown(state) && null /* WelcomeScreen, z-index 10 */}
      <aside class="sidebar" />
      <div class="splitter" />
      <main class="main">
        {state.statusOpen ? null /* StatusView */ : (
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
            {...actions}
          />
        )}
      </main>
      {state.source && (
        <SourcePanel source={state.source} onClose={actions.onCloseSource} onOpenOriginal={actions.onOpenOriginal} />
      )}
      {state.paletteOpen && null /* CommandPalette, z-index 30 */}
      {state.updateInfo && null /* UpdateDialog, z-index 30 */}
      {state.settingsOpen && null /* SettingsDialog, z-index 20 */}
    </div>
  );
}
