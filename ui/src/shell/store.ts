// The page's state and behaviour, free of any framework: the one owner of the page state,
// the only code that invokes commands and listens to events. `AppShell` subscribes to it
// and hands the screens state and callbacks; the screens never reach the core.
//
// Runs on the page's one thread. Every write goes through `update`, which applies to the
// state as it is at that moment, so a result or event that lands while a command is in
// flight is never overwritten with an older copy. The state object and the records in it
// are never mutated: a changed message is a new object, so a screen can skip unchanged
// ones by identity.

import { errorText, type Bridge } from '../bridge';
import { UiText } from '../text';
import { saveArgs, type Draft } from '../settings/settingsRules';
import { clearedNote } from '../status/statusRules';
import { isWebUrl } from '../welcome/welcomeRules';
import { applyDocumentChanges } from './documentChanges';
import type {
  AnswerEvent,
  AssistantMessage,
  DocumentChanges,
  DocumentRow,
  FolderNode,
  HardwareInfo,
  IndexProgress,
  Message,
  ModelProgress,
  ModelsStatus,
  SourceDetail,
  SourceSelection,
  StateSnapshot,
  StatusReport,
  UiEvent,
  UpdateInfo,
} from '../types';

export interface ShellState {
  appName: string;
  appState: StateSnapshot | null;
  docs: DocumentRow[];
  tree: FolderNode[];
  messages: Message[];
  question: string;
  asking: boolean;
  progress: IndexProgress | null;
  scanning: boolean;
  engineMsg: string;
  error: string;
  source: SourceSelection | null;
  settingsOpen: boolean;
  draft: Draft;
  paletteOpen: boolean;
  modelsStatus: ModelsStatus | null;
  hardware: HardwareInfo | null;
  modelProgress: Record<string, ModelProgress>;
  modelBusy: boolean;
  modelError: string;
  visionBusy: boolean;
  visionProgress: string;
  statusOpen: boolean;
  report: StatusReport | null;
  loading: boolean;
  statusError: string;
  copied: boolean;
  note: string;
  updateInfo: UpdateInfo | null;
  updateBusy: boolean;
  updateError: string;
  updateProgress: unknown;
}

// The state fields that show a failure's text; each failure goes to exactly one.
export type ErrorArea = 'error' | 'modelError' | 'statusError' | 'updateError';

// Every text of the core's shortage error begins so: the program was short of descriptors
// or memory for a moment, and nothing was changed. It tells of that moment, not of a fault
// the user must read, so a later success takes it away (see `ShellStore.succeeded`).
const SHORTAGE_TEXT_START = 'programmet har slut på resurser just nu';

function isShortageText(text: string): boolean {
  return text.startsWith(SHORTAGE_TEXT_START);
}

// The areas a refresh's or an action's success clears of a shortage's text: the chat
// alert and the status view, where the state, the list, the tree, the scan and the
// status report fail.
const PASSING_AREAS = ['error', 'statusError'] as const;

export function initialState(): ShellState {
  return {
    appName: 'Tavro',
    appState: null,
    docs: [],
    tree: [],
    messages: [],
    question: '',
    asking: false,
    progress: null,
    scanning: false,
    engineMsg: '',
    error: '',
    source: null,
    settingsOpen: false,
    draft: { llama_dir: '', models_dir: '', device: '' },
    paletteOpen: false,
    modelsStatus: null,
    hardware: null,
    modelProgress: {},
    modelBusy: false,
    modelError: '',
    visionBusy: false,
    visionProgress: '',
    statusOpen: false,
    report: null,
    loading: false,
    statusError: '',
    copied: false,
    note: '',
    updateInfo: null,
    updateBusy: false,
    updateError: '',
    updateProgress: null,
  };
}

// Which of the layers over the chat are shown. The welcome screen needs the snapshot and
// the models' status before it can say anything.
export function welcomeShown(s: ShellState): boolean {
  return s.appState != null && !s.appState.models_ready && s.modelsStatus != null;
}

export function hasRoot(s: ShellState): boolean {
  return Boolean(s.appState?.root);
}

export function needModels(s: ShellState): boolean {
  const a = s.appState;
  return a != null && !a.models_ready && (!a.settings?.llama_dir || !a.settings?.models_dir);
}

// Whether two values read from the core's JSON are equal, member by member.
function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) {
    if (!sameJson((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

const VISION_PROJECTOR_ID = 'gemma-4-e4b-mmproj';

// What a key handler needs of a keyboard event.
export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  preventDefault(): void;
}

export type Listener = (state: ShellState) => void;

// The page's clock: the time in milliseconds, and a wait.
export interface Clock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

const realClock: Clock = {
  now: () => performance.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export interface ShellOptions {
  // Sets the document title; the page passes the real one.
  setTitle?: (title: string) => void;
  // Puts a text on the clipboard; the page passes the browser's.
  writeClipboard?: (text: string) => Promise<void>;
  // Paces the refreshes; tests pass their own.
  clock?: Clock;
}

// The longest pause between two refreshes: what the page shows stays within a couple of
// seconds of the library, however long a refresh took.
export const REFRESH_PAUSE_MAX_MS = 1000;

// How long "Kopierad" stays after a copy.
export const COPIED_MS = 2500;

export class ShellStore {
  private current: ShellState = initialState();
  private copiedTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly listeners = new Set<Listener>();
  // The refresh now running, and the one that follows it (see loadState).
  private refreshRunning: Promise<void> | null = null;
  private refreshWaiting: Promise<void> | null = null;
  // When the last refresh ended and how long it took (see beginRefresh).
  private lastRefreshEnd = -Infinity;
  private lastRefreshTook = 0;
  // Set when a refresh is asked for that should not wait out the pause; cleared as the
  // next refresh begins (see pacedFetch). `wake` ends a pause being waited out.
  private hurried = false;
  private wake: (() => void) | null = null;
  // From a root change until the new root's listing has ended (or its scan failed): the
  // whole list turns over and the user waits for it, so no refresh pauses.
  private listingNewRoot = false;
  // Refreshes are numbered as they begin. A result is applied only when no refresh begun
  // after it has been applied, and when it began after the last root change (see
  // fetchState).
  private refreshesBegun = 0;
  private refreshApplied = 0;
  private begunBeforeRoot = 0;
  // The `mark` of the list the page holds; -1 before the first.
  private docsMark = -1;
  // Orders the beginnings of refreshes and actions against the showing of shortage texts:
  // each takes the next number. `shortageShown` holds the number of the last shortage text
  // shown in each area (see `succeeded`).
  private moments = 0;
  private readonly shortageShown: Partial<Record<ErrorArea, number>> = {};

  constructor(
    private readonly bridge: Bridge,
    private readonly options: ShellOptions = {},
  ) {}

  get state(): ShellState {
    return this.current;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Every write: `change` sees the state as it is now.
  update(change: Partial<ShellState> | ((s: ShellState) => Partial<ShellState> | null)): void {
    const patch = typeof change === 'function' ? change(this.current) : change;
    if (!patch) return;
    for (const area of PASSING_AREAS) {
      const text = patch[area];
      if (text !== undefined && isShortageText(text)) this.shortageShown[area] = ++this.moments;
    }
    this.current = { ...this.current, ...patch };
    for (const listener of [...this.listeners]) listener(this.current);
  }

  // A refresh or an action begins; its number goes to `succeeded` when it ends well.
  private begin(): number {
    return ++this.moments;
  }

  // What began at `begun` succeeded, so the program could work again: a shortage's text
  // shown before it began has passed and goes. One shown since stays, as does every other
  // text, until what clears it (the user's close, a new question, a rescan, a reload of
  // the status view).
  private succeeded(begun: number): void {
    this.update((s) => {
      const patch: Partial<ShellState> = {};
      for (const area of PASSING_AREAS) {
        if (isShortageText(s[area]) && (this.shortageShown[area] ?? 0) < begun) patch[area] = '';
      }
      return Object.keys(patch).length > 0 ? patch : null;
    });
  }

  private updateLast(change: (m: Message, s: ShellState) => Message | null): void {
    this.update((s) => {
      const last = s.messages[s.messages.length - 1];
      if (!last) return null;
      const next = change(last, s);
      if (next === last) return null;
      const messages = s.messages.slice(0, -1);
      if (next) messages.push(next);
      return { messages };
    });
  }

  // ---- start and the state refreshes ----

  async start(): Promise<void> {
    const name = await this.bridge.invoke<string>('product_name');
    this.update({ appName: name });
    this.options.setTitle?.(name);
    this.bridge.listen<UiEvent>('tavro-event', (e) => this.onEvent(e));
    this.bridge.listen<AnswerEvent>('tavro-answer', (e) => this.onAnswer(e));
    this.bridge.listen<string | null>('tavro-job-finished', (e) => void this.finishScan(e));
    this.bridge.listen<unknown>('tavro-update-progress', (p) => this.update({ updateProgress: p }));
    await this.refreshState();
    const snapshot = this.current.appState;
    if (snapshot?.root) void this.startRescan();
    if (snapshot?.models_ready) {
      try {
        const offer = await this.bridge.invoke<UpdateInfo | null>('check_update');
        if (offer != null) this.update({ updateInfo: offer });
      } catch {
        // No answer from the update server is no reason to bother the user.
      }
    }
  }

  async refreshState(hurry = false): Promise<void> {
    try {
      await this.loadState(hurry);
    } catch (reason) {
      this.update({ error: errorText(reason) });
    }
  }

  // The refresh as a step of a user's action: its failure stops the action.
  //
  // One refresh runs at a time and at most one waits. A refresh asked for while one runs
  // is the waiting one, which starts once the running one has ended, so it reads what
  // changed after it was asked for; every request made meanwhile joins it. Index progress
  // asks for a refresh every third document: sent as asked, a first scan of thousands of
  // files queued refreshes faster than the core answered them, and a question or a stop
  // waited behind them all.
  //
  // `hurry` is for a refresh the page should not pace: the library's listing has just
  // ended, and the page should show it as soon as the refresh running ends.
  private loadState(hurry = false): Promise<void> {
    if (hurry) {
      this.hurried = true;
      this.wake?.();
    }
    if (this.refreshWaiting) return this.refreshWaiting;
    if (!this.refreshRunning) return this.beginRefresh();
    const ignore = () => {};
    const waiting = this.refreshRunning.then(ignore, ignore).then(() => {
      this.refreshWaiting = null;
      return this.beginRefresh();
    });
    this.refreshWaiting = waiting;
    return waiting;
  }

  // A refresh starts no sooner after the last one ended than that one took (at most
  // REFRESH_PAUSE_MAX_MS), so the page, and the core, are idle at least as long as they
  // are busy refreshing, and keys, clicks and answers find them free.
  private beginRefresh(): Promise<void> {
    const running: Promise<void> = this.pacedFetch().finally(() => {
      if (this.refreshRunning === running) this.refreshRunning = null;
    });
    this.refreshRunning = running;
    return running;
  }

  private async pacedFetch(): Promise<void> {
    const clock = this.options.clock ?? realClock;
    const pause = Math.min(this.lastRefreshTook, REFRESH_PAUSE_MAX_MS);
    const wait = this.lastRefreshEnd + pause - clock.now();
    if (wait > 0 && !this.hurried && !this.listingNewRoot) {
      await Promise.race([clock.sleep(wait), new Promise<void>((woken) => (this.wake = woken))]);
      this.wake = null;
    }
    await this.timedFetch();
  }

  private async timedFetch(): Promise<void> {
    const clock = this.options.clock ?? realClock;
    // This refresh reads everything asked for so far.
    this.hurried = false;
    const began = clock.now();
    try {
      await this.fetchState();
    } finally {
      this.lastRefreshEnd = clock.now();
      this.lastRefreshTook = this.lastRefreshEnd - began;
    }
  }

  // The list comes as what changed since the one the page holds. Refreshes rarely overlap
  // (one begun at a root change beside one running), and the later one begun wins: an
  // earlier one that answers after it is dropped, mark and all, so no list is changed by
  // an answer older than the one it shows. One begun before the root last changed is
  // dropped too: its three answers may straddle the change, the new root's name beside
  // the old root's rows, or an empty list beside a root whose rows are being listed.
  //
  // A tree the core could not list (it ran short of files or memory) is not an empty
  // tree: the state and the list are shown, the tree on screen stays while it is the
  // same root's, and the refresh fails with the tree's text. The next refresh asks again.
  private async fetchState(): Promise<void> {
    const number = ++this.refreshesBegun;
    const begun = this.begin();
    const [appState, changes, tree] = await Promise.all([
      this.bridge.invoke<StateSnapshot>('get_state'),
      this.bridge.invoke<DocumentChanges>('list_document_changes', { since: this.docsMark }),
      this.bridge.invoke<FolderNode[]>('folder_tree').then(
        (nodes) => ({ nodes }),
        (reason: unknown) => ({ reason }),
      ),
    ]);
    if (number <= this.refreshApplied || number <= this.begunBeforeRoot) return;
    this.refreshApplied = number;
    // A list or tree equal to the one on screen keeps its identity, so nothing of it is
    // drawn again.
    this.update((s) => {
      const docs = applyDocumentChanges(s.docs, changes);
      const shown = s.appState?.root === appState.root ? s.tree : [];
      const nodes = 'nodes' in tree ? tree.nodes : shown;
      return {
        appState,
        docs: changes.full && sameJson(s.docs, docs) ? s.docs : docs,
        tree: sameJson(s.tree, nodes) ? s.tree : nodes,
      };
    });
    this.docsMark = changes.mark;
    if (!appState.models_ready || this.current.modelsStatus) await this.loadModels();
    if ('reason' in tree) throw tree.reason;
    this.succeeded(begun);
  }

  // The refresh and rescan that end every change of the root or the folder rules.
  refreshThenRescan(): (() => Promise<unknown>)[] {
    return [() => this.loadState(), () => this.startRescan()];
  }

  // The root changed: every view shows the new one at once, from answers read after the
  // change. What is in flight was read, at least in part, before it, so it is dropped,
  // and the list, which belongs to the old root, is taken whole again. The refresh
  // begins now, beside any still running, so the rescan that lists the new root is not
  // held behind an answer nobody will read.
  private rootChanged(): Promise<void> {
    this.begunBeforeRoot = this.refreshesBegun;
    this.docsMark = -1;
    this.listingNewRoot = true;
    const fresh: Promise<void> = this.timedFetch().finally(() => {
      if (this.refreshRunning === fresh) this.refreshRunning = null;
    });
    // A refresh asked for from now on waits for this one, which reads later than any
    // running.
    this.refreshRunning = fresh;
    return fresh;
  }

  async loadModels(): Promise<void> {
    try {
      const modelsStatus = await this.bridge.invoke<ModelsStatus>('models_status');
      this.update({ modelsStatus });
      const hardware = await this.bridge.invoke<HardwareInfo>('hardware_info');
      this.update({ hardware });
    } catch (reason) {
      // The welcome screen's own error line shows only while the screen does; a failure
      // before the models' status is first known, or once the models are ready, goes to
      // the chat alert instead of nowhere.
      const text = errorText(reason);
      this.update(welcomeShown(this.current) ? { modelError: text } : { error: text });
    }
  }

  async startRescan(): Promise<void> {
    if (!this.current.appState?.root) return;
    this.update({ error: '', scanning: true, progress: null });
    try {
      await this.bridge.invoke('rescan');
    } catch (reason) {
      this.listingNewRoot = false;
      this.update({ scanning: false, error: errorText(reason) });
    }
  }

  async staleCheck(): Promise<void> {
    // The messages as they are now; each result goes onto the message with that id as it
    // is when the result arrives, so a conversation changed meanwhile is not disturbed.
    for (const m of this.current.messages) {
      if (m.role !== 'assistant' || m.messageId == null || m.streaming || m.abstained) continue;
      const id = m.messageId;
      let stale: boolean;
      try {
        stale = await this.bridge.invoke<boolean>('answer_is_stale', { messageId: id });
      } catch {
        continue;
      }
      this.update((s) => {
        const i = s.messages.findIndex((x) => x.role === 'assistant' && x.messageId === id);
        if (i < 0) return null;
        const messages = s.messages.slice();
        messages[i] = { ...(messages[i] as AssistantMessage), stale };
        return { messages };
      });
    }
  }

  openSettings(): void {
    this.bridge.invoke<HardwareInfo>('hardware_info').then(
      (hardware) => this.update({ hardware }),
      () => {},
    );
    const settings = this.current.appState?.settings;
    this.update({
      draft: {
        llama_dir: settings?.llama_dir ?? '',
        models_dir: settings?.models_dir ?? '',
        device: settings?.device ?? '',
      },
      settingsOpen: true,
    });
    void this.refreshState();
  }

  // ---- the settings ----

  setDraft(field: keyof Draft, value: string): void {
    this.update((s) => ({ draft: { ...s.draft, [field]: value } }));
  }

  async pickInto(field: 'llama_dir' | 'models_dir'): Promise<void> {
    const path = await this.pickFolder();
    if (path != null) this.setDraft(field, path);
  }

  // The folder picker; a picker that failed shows why and counts as no choice.
  private async pickFolder(): Promise<string | null> {
    try {
      return await this.bridge.pickFolder();
    } catch (reason) {
      this.update({ error: errorText(reason) });
      return null;
    }
  }

  // A refused save keeps the dialog open with the edits as they are.
  async saveSettings(): Promise<void> {
    await this.runSteps([
      () => this.bridge.invoke('save_settings', saveArgs(this.current.draft)),
      async () => this.closeSettings(),
      () => this.loadState(),
    ]);
  }

  async setOcr(on: boolean): Promise<void> {
    const steps = [() => this.bridge.invoke('set_ocr', { on }), () => this.loadState()];
    // Turning it on may make unread images and scans readable.
    if (on) steps.push(() => this.startRescan());
    await this.runSteps(steps);
  }

  // Turning on starts the projector's download, whose end arrives as models_finished.
  async toggleVision(on: boolean): Promise<void> {
    this.update({ error: '' });
    if (on) {
      this.update({ visionBusy: true, visionProgress: '' });
      try {
        await this.bridge.invoke('enable_vision');
      } catch (reason) {
        this.update({ visionBusy: false, error: errorText(reason) });
      }
      return;
    }
    await this.runSteps([() => this.bridge.invoke('disable_vision'), ...this.refreshThenRescan()]);
  }

  async setSwitch(cmd: 'set_memory' | 'set_update_check', on: boolean): Promise<void> {
    await this.runSteps([() => this.bridge.invoke(cmd, { on }), () => this.loadState()]);
  }

  async restartEngine(): Promise<void> {
    await this.runSteps([() => this.bridge.invoke('restart_engine'), () => this.loadState()]);
  }

  async clearIndex(): Promise<void> {
    if (!(await this.confirm(UiText.clearIndexConfirm))) return;
    await this.runSteps([
      () => this.bridge.invoke('clear_index'),
      async () => this.update({ settingsOpen: false, source: null }),
      ...this.refreshThenRescan(),
    ]);
  }

  // The chat empties only once the core has let go of the history.
  async clearHistory(): Promise<void> {
    if (!(await this.confirm(UiText.clearHistoryConfirm))) return;
    await this.runSteps([
      () => this.bridge.invoke('clear_history'),
      async () => this.update({ messages: [], settingsOpen: false }),
    ]);
  }

  async clearMemory(): Promise<void> {
    if (!(await this.confirm(UiText.clearMemoryConfirm))) return;
    await this.runSteps([() => this.bridge.invoke('clear_memory'), () => this.loadState()]);
  }

  // ---- the model files ----

  // The download job answers at once; its end arrives as `models_finished`, which alone
  // ends the busy state.
  async startDownload(): Promise<void> {
    await this.startModelJob(() => this.bridge.invoke('download_models'));
  }

  cancelDownload(): void {
    this.bridge.invoke('cancel_download').catch((reason) => this.update({ modelError: errorText(reason) }));
  }

  async importModel(id: string): Promise<void> {
    let path: string | null;
    try {
      path = await this.bridge.pickFile([{ name: 'GGUF', extensions: ['gguf'] }]);
    } catch (reason) {
      this.update({ modelError: errorText(reason) });
      return;
    }
    if (path == null) return;
    await this.startModelJob(() => this.bridge.invoke('import_model', { id, path }));
  }

  private async startModelJob(start: () => Promise<unknown>): Promise<void> {
    this.update({ modelError: '', modelBusy: true });
    try {
      await start();
    } catch (reason) {
      this.update({ modelBusy: false, modelError: errorText(reason) });
    }
  }

  // Outside links go to the desktop's browser, web addresses only: the view itself never
  // navigates, since a remote page beside the command bridge could run every command.
  openLink(url: string): void {
    if (!isWebUrl(url)) return;
    this.bridge.openUrl(url).catch(() => {});
  }

  // ---- the status view ----

  async openStatus(): Promise<void> {
    this.update({ statusOpen: true, copied: false, note: '' });
    await this.loadStatus();
  }

  // The report on screen stays until the new one arrives.
  async loadStatus(): Promise<void> {
    this.update({ loading: true, statusError: '' });
    const begun = this.begin();
    try {
      const report = await this.bridge.invoke<StatusReport>('get_status');
      this.update({ report });
      this.succeeded(begun);
    } catch (reason) {
      this.update({ statusError: errorText(reason) });
    }
    this.update({ loading: false });
  }

  // A second copy restarts the tick's time, so it never vanishes early.
  async copyStatus(): Promise<void> {
    try {
      const text = await this.bridge.invoke<string>('status_text');
      if (!this.options.writeClipboard) throw 'urklippet är inte tillgängligt';
      await this.options.writeClipboard(text);
    } catch (reason) {
      this.update({ statusError: errorText(reason) });
      return;
    }
    clearTimeout(this.copiedTimer);
    this.update({ copied: true });
    this.copiedTimer = setTimeout(() => this.update({ copied: false }), COPIED_MS);
  }

  async openDataDir(): Promise<void> {
    await this.runSteps([() => this.bridge.invoke('open_data_dir')], 'statusError');
  }

  async clearTemp(): Promise<void> {
    await this.runSteps(
      [
        async () => {
          const [files, bytes] = await this.bridge.invoke<[number, number]>('clear_temp_files');
          this.update({ note: clearedNote(files, bytes) });
        },
        () => this.loadStatus(),
      ],
      'statusError',
    );
  }

  closeStatus(): void {
    this.update({ statusOpen: false });
  }

  closeSettings(): void {
    this.update({ settingsOpen: false });
  }

  // ---- the update dialog ----

  // On success the program ends before any answer comes back; what returns is a failure,
  // and the dialog stays with its text. Progress arrives meanwhile as events.
  async installUpdate(): Promise<void> {
    if (this.current.updateBusy) return;
    this.update({ updateBusy: true, updateError: '', updateProgress: null });
    try {
      await this.bridge.invoke('install_update');
    } catch (reason) {
      this.update({ updateError: errorText(reason) });
    }
    this.update({ updateBusy: false });
  }

  // Closed until the next start: no later check runs.
  laterUpdate(): void {
    this.update({ updateInfo: null });
  }

  // ---- events ----

  onEvent(e: UiEvent): void {
    switch (e.type) {
      case 'token':
        this.updateLast((m) =>
          m.role === 'assistant' && m.streaming ? { ...m, text: m.text + e.text } : m,
        );
        break;
      case 'engine':
        this.update({ engineMsg: e.message });
        break;
      case 'index_progress':
        this.update({ progress: e });
        if (e.done % 3 === 0) void this.refreshState();
        break;
      case 'scanned':
        // The listing has ended: the page shows it as soon as it can read it.
        this.listingNewRoot = false;
        this.update({ scanning: true });
        void this.refreshState(true);
        break;
      case 'index_done':
        this.update({ progress: null });
        break;
      case 'model_progress':
        this.update((s) => {
          const patch: Partial<ShellState> = { modelProgress: { ...s.modelProgress, [e.id]: e } };
          if (e.id === VISION_PROJECTOR_ID && e.total !== 0) {
            patch.visionProgress = `${Math.round((100 * e.done) / e.total)} %`;
          }
          return patch;
        });
        break;
      case 'models_finished':
        void this.modelsFinished(e.error);
        break;
      case 'watch':
        void this.refreshState();
        // The open status view shows the watch state and the root's health beside it: a
        // root away or back again changes both, so it reads them afresh.
        if (this.current.statusOpen) void this.loadStatus();
        break;
      case 'scan_finished':
        void this.finishScan(e.error);
        break;
      default:
        break;
    }
  }

  private async modelsFinished(error: string | null): Promise<void> {
    const wasVision = this.current.visionBusy;
    this.update({
      visionBusy: false,
      modelBusy: false,
      modelProgress: {},
      ...(error != null ? { modelError: error } : {}),
    });
    await this.refreshState();
    await this.loadModels();
    const s = this.current.appState;
    if (s?.models_ready && s.root && (!wasVision || s.vision)) await this.startRescan();
  }

  private async finishScan(error: string | null | undefined): Promise<void> {
    // The old root's job ends after a root change without an error; a failed one may end
    // before any listing.
    if (error != null) this.listingNewRoot = false;
    this.update({ scanning: false, progress: null, engineMsg: '' });
    await this.refreshState();
    // The job's text shows once its own refresh has ended: that refresh, begun before it,
    // does not take away the shortage the job ended with.
    if (error != null) this.update({ error });
    await this.staleCheck();
  }

  onAnswer(payload: AnswerEvent): void {
    this.update({ asking: false });
    if (this.current.messages.length === 0) return;
    if (payload && 'Ok' in payload && payload.Ok) {
      const a = payload.Ok;
      this.updateLast((m) => ({
        ...(m as AssistantMessage),
        role: 'assistant',
        text: a.text,
        sources: a.sources,
        validLabels: a.valid_labels,
        invalid: a.invalid_labels,
        unsupportedQuotes: a.unsupported_quotes,
        abstained: a.abstained,
        cancelled: a.cancelled,
        messageId: a.message_id,
        streaming: false,
      }));
      void this.refreshState();
      return;
    }
    const err = payload && 'Err' in payload ? payload.Err : null;
    this.update({ error: err ?? 'Okänt fel' });
    this.update((s) => {
      const messages = s.messages.slice();
      const last = messages[messages.length - 1];
      if (last?.role !== 'assistant' || !last.streaming) return null;
      if (last.text !== '') {
        messages[messages.length - 1] = { ...last, streaming: false };
        return { messages };
      }
      messages.pop();
      // Refused before any of it was answered (another answer running, the index being
      // cleared), the question was not stored: it goes back into the empty composer, to
      // be sent again, instead of staying in the chat unanswered.
      const asked = messages[messages.length - 1];
      if (asked?.role !== 'user' || s.question !== '') return { messages };
      messages.pop();
      return { messages, question: asked.text };
    });
  }

  // ---- keys ----

  onKey(e: KeyLike): void {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    switch (e.key.toLowerCase()) {
      case 'k':
        e.preventDefault();
        this.update((s) => ({ paletteOpen: !s.paletteOpen }));
        break;
      case ',':
        e.preventDefault();
        if (this.current.settingsOpen) this.closeSettings();
        else this.openSettings();
        break;
      case 'n':
        e.preventDefault();
        if (!this.current.paletteOpen && !this.current.settingsOpen) void this.newConversation();
        break;
      default:
        break;
    }
  }

  async newConversation(): Promise<void> {
    if (this.current.asking) return;
    try {
      await this.bridge.invoke('new_conversation');
    } catch (reason) {
      // The core kept the old conversation, so the page keeps showing it.
      this.update({ error: errorText(reason) });
      return;
    }
    this.update({ messages: [], source: null });
  }

  // ---- the chat ----

  setQuestion(question: string): void {
    this.update({ question });
  }

  clearError(): void {
    this.update({ error: '' });
  }

  async submit(): Promise<void> {
    const question = this.current.question.trim();
    if (!question || this.current.asking) return;
    if (!this.current.appState?.root) {
      this.update({ error: UiText.needRootFirst });
      return;
    }
    const history = this.current.messages
      .filter((m) => !(m.role === 'assistant' && (m.streaming || m.abstained)))
      .map((m) => ({ role: m.role, content: m.text }));
    const placeholder: AssistantMessage = {
      role: 'assistant',
      text: '',
      streaming: true,
      sources: [],
      validLabels: [],
      invalid: [],
      unsupportedQuotes: [],
    };
    this.update((s) => ({
      error: '',
      messages: [...s.messages, { role: 'user', text: question }, placeholder],
      question: '',
      asking: true,
    }));
    try {
      await this.bridge.invoke('ask', { question, history });
    } catch (reason) {
      this.update((s) => ({
        asking: false,
        messages: s.messages[s.messages.length - 1] === placeholder ? s.messages.slice(0, -1) : s.messages,
        error: errorText(reason),
      }));
    }
  }

  cancelAnswer(): void {
    void this.bridge.invoke('cancel_answer').catch(() => {});
  }

  toggleShowAll(message: AssistantMessage): void {
    this.update((s) => {
      const i = s.messages.indexOf(message);
      if (i < 0) return null;
      const messages = s.messages.slice();
      messages[i] = { ...message, showAll: !message.showAll };
      return { messages };
    });
  }

  // ---- the source panel ----

  async openSource(message: AssistantMessage, label: string): Promise<void> {
    const meta = message.sources.find((s) => s.label === label);
    if (!meta) {
      this.update({ source: { label, detail: null, missing: true } });
      return;
    }
    let detail: SourceDetail | null;
    try {
      detail = await this.bridge.invoke<SourceDetail | null>('source_detail', { chunkId: meta.chunk_id });
    } catch {
      // The panel keeps what it shows; there is nothing better to show.
      return;
    }
    this.update({ source: detail ? { label, detail, meta } : { label, detail: null, meta } });
  }

  closeSource(): void {
    this.update({ source: null });
  }

  async openOriginal(relPath: string): Promise<void> {
    try {
      await this.bridge.invoke('open_original', { relPath });
    } catch (reason) {
      this.update({ error: errorText(reason) });
    }
  }

  // ---- user actions of several steps ----

  // Runs the steps in order and stops at the first failure, whose text goes to `area`.
  // A later step (a refresh, a rescan) after a failed change would show a state the
  // core does not have. True when every step succeeded.
  async runSteps(steps: (() => Promise<unknown>)[], area: ErrorArea = 'error'): Promise<boolean> {
    const begun = this.begin();
    for (const step of steps) {
      try {
        await step();
      } catch (reason) {
        this.update({ [area]: errorText(reason) } as Partial<ShellState>);
        return false;
      }
    }
    this.succeeded(begun);
    return true;
  }

  // The native yes/no box; a box that could not be shown counts as no.
  async confirm(message: string): Promise<boolean> {
    try {
      return await this.bridge.confirm(message);
    } catch {
      return false;
    }
  }

  async chooseRoot(): Promise<void> {
    const path = await this.pickFolder();
    if (path == null) return;
    if (this.current.appState?.root && this.current.docs.length > 0) {
      if (!(await this.confirm(UiText.confirmChangeRoot))) return;
    }
    await this.runSteps([
      () => this.bridge.invoke('choose_root', { path }),
      () => this.rootChanged(),
      () => this.startRescan(),
    ]);
  }

  // A click on a folder of the tree: a folder without a rule is added with its subfolders,
  // one included through its parent is excluded, and a folder's own rule is removed.
  async toggleFolder(node: FolderNode): Promise<void> {
    const rel = node.rel;
    const change =
      node.state === 'none'
        ? () => this.bridge.invoke('add_folder', { rel, recursive: true })
        : node.state === 'inherited'
          ? () => this.bridge.invoke('exclude_folder', { rel })
          : () => this.bridge.invoke('remove_folder', { rel });
    await this.runSteps([change, ...this.refreshThenRescan()]);
  }

  async forgetFolder(rel: string): Promise<void> {
    await this.runSteps([() => this.bridge.invoke('remove_folder', { rel }), ...this.refreshThenRescan()]);
  }
}
