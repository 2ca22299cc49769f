// The palette's items, built from the page's state each time the palette is open and
// that state changes: the fixed actions, the documents and the earlier questions.

import {
  Activity,
  FileText,
  FolderOpen,
  MessageSquare,
  Monitor,
  Moon,
  Plus,
  RefreshCw,
  RotateCw,
  ScanText,
  Settings,
  Square,
  Sun,
  Trash2,
} from 'lucide-preact';
import { paletteKeywords, UiText } from '../text';
import type { DocumentRow, Message, StateSnapshot } from '../types';
import type { ThemeChoice } from '../theme';
import type { PaletteItem } from './paletteRules';

export interface PaletteActions {
  newConversation(): void;
  rescan(): void;
  chooseRoot(): void;
  openStatus(): void;
  openSettings(): void;
  stop(): void;
  setTheme(choice: ThemeChoice): void;
  setOcr(on: boolean): void;
  restartEngine(): void;
  clearIndex(): void;
  clearMemory(): void;
  clearHistory(): void;
  openOriginal(relPath: string): void;
  putQuestion(text: string): void;
}

export interface PaletteInput {
  appState: StateSnapshot | null;
  docs: DocumentRow[];
  messages: Message[];
  asking: boolean;
}

const MAX_QUESTIONS = 8;

// The user's questions, newest first, each text once.
export function earlierQuestions(messages: Message[]): string[] {
  const seen = new Set<string>();
  for (let i = messages.length - 1; i >= 0 && seen.size < MAX_QUESTIONS; i--) {
    const m = messages[i];
    if (m.role === 'user') seen.add(m.text);
  }
  return [...seen];
}

export function buildPaletteItems(input: PaletteInput, act: PaletteActions): PaletteItem[] {
  const A = UiText.cmdGroupActions;
  const V = UiText.cmdGroupView;
  const D = UiText.cmdGroupData;
  const kw = (id: string) => paletteKeywords[id];
  const items: PaletteItem[] = [
    { id: 'new', group: A, title: UiText.cmdNewConversation, icon: Plus, kbd: ['Ctrl', 'N'], keywords: kw('new'), run: act.newConversation },
    { id: 'rescan', group: A, title: UiText.cmdRescan, icon: RefreshCw, keywords: kw('rescan'), run: act.rescan },
    { id: 'root', group: A, title: UiText.cmdChangeRoot, icon: FolderOpen, keywords: kw('root'), run: act.chooseRoot },
    { id: 'status', group: A, title: UiText.cmdStatus, icon: Activity, keywords: kw('status'), run: act.openStatus },
    { id: 'settings', group: A, title: UiText.cmdSettings, icon: Settings, kbd: ['Ctrl', ','], keywords: kw('settings'), run: act.openSettings },
  ];
  if (input.asking) items.push({ id: 'stop', group: A, title: UiText.cmdStop, icon: Square, keywords: kw('stop'), run: act.stop });
  items.push(
    { id: 'theme-light', group: V, title: UiText.cmdThemeLight, icon: Sun, keywords: kw('theme-light'), run: () => act.setTheme('light') },
    { id: 'theme-dark', group: V, title: UiText.cmdThemeDark, icon: Moon, keywords: kw('theme-dark'), run: () => act.setTheme('dark') },
    { id: 'theme-system', group: V, title: UiText.cmdThemeSystem, icon: Monitor, keywords: kw('theme-system'), run: () => act.setTheme('system') },
  );
  const s = input.appState;
  if (s?.ocr_available) {
    const on = s.ocr;
    items.push({ id: 'ocr', group: D, title: on ? UiText.cmdOcrOff : UiText.cmdOcrOn, icon: ScanText, keywords: kw('ocr'), run: () => act.setOcr(!on) });
  }
  items.push(
    { id: 'engine', group: D, title: UiText.cmdRestartEngine, icon: RotateCw, keywords: kw('engine'), run: act.restartEngine },
    { id: 'clear-index', group: D, title: UiText.cmdClearIndex, icon: Trash2, keywords: kw('clear-index'), run: act.clearIndex },
    { id: 'clear-memory', group: D, title: UiText.cmdClearMemory, icon: Trash2, keywords: kw('clear-memory'), run: act.clearMemory },
    { id: 'clear-history', group: D, title: UiText.cmdClearHistory, icon: Trash2, keywords: kw('clear-history'), run: act.clearHistory },
  );
  for (const doc of input.docs) {
    const rel = doc.rel_path;
    const title = typeof doc.title === 'string' && doc.title !== '' ? doc.title : rel;
    items.push({ id: `doc-${doc.id}`, group: UiText.cmdGroupDocs, title, hint: rel, icon: FileText, keywords: rel, run: () => act.openOriginal(rel) });
  }
  earlierQuestions(input.messages).forEach((text, i) => {
    items.push({
      id: `q-${i + 1}`,
      group: UiText.cmdGroupQuestions,
      title: text,
      hint: UiText.cmdAskAgain,
      icon: MessageSquare,
      run: () => act.putQuestion(text),
    });
  });
  return items;
}
