// The settings dialog: the theme and the switches act at once through the shell; only the
// three engine fields wait for "Spara". The data tab's deletions ask first (in the shell).

import { Cpu, Folder, Monitor, Moon, RotateCw, Sun, Trash2, X, type LucideIcon } from 'lucide-preact';
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useBackdropClose } from '../backdrop';
import { stateWord, UiText } from '../text';
import type { HardwareInfo, StateSnapshot } from '../types';
import type { ThemeChoice } from '../theme';
import { ENGINE_WORDS, graphicsSize, memoryHintText, type Draft } from './settingsRules';

export interface SettingsDialogProps {
  appState: StateSnapshot | null;
  hardware: HardwareInfo | null;
  visionBusy: boolean;
  visionProgress: string;
  draft: Draft;
  theme: ThemeChoice;
  onTheme: (choice: ThemeChoice) => void;
  onDraft: (field: keyof Draft, value: string) => void;
  onPick: (field: 'llama_dir' | 'models_dir') => void;
  onSave: () => void;
  onClose: () => void;
  onSetOcr: (on: boolean) => void;
  onToggleVision: (on: boolean) => void;
  onSetMemory: (on: boolean) => void;
  onSetUpdateCheck: (on: boolean) => void;
  onRestartEngine: () => void;
  onClearIndex: () => void;
  onClearHistory: () => void;
  onClearMemory: () => void;
}

type Tab = 'general' | 'engine' | 'data';
const TABS: [Tab, string][] = [
  ['general', UiText.tabGeneral],
  ['engine', UiText.tabEngine],
  ['data', UiText.tabData],
];

export function SettingsDialog(props: SettingsDialogProps) {
  // Mounted afresh at each opening, so it always opens on the first tab.
  const [tab, setTab] = useState<Tab>('general');
  const backdrop = useBackdropClose(props.onClose);
  return (
    <div class="backdrop settings-backdrop" {...backdrop}>
      <form
        class="settings-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-title"
        onSubmit={(e) => {
          e.preventDefault();
          props.onSave();
        }}
      >
        <header class="dialog-header">
          <h2 id="settings-title" class="dialog-title">
            {UiText.settings}
          </h2>
          <button type="button" class="btn btn-ghost btn-icon btn-sm" aria-label={UiText.close} title={UiText.close} onClick={props.onClose}>
            <X size={15} aria-hidden="true" />
          </button>
        </header>
        <div class="tabs" role="tablist">
          {TABS.map(([id, text]) => (
            <button
              type="button"
              role="tab"
              id={`tab-${id}`}
              aria-selected={tab === id}
              aria-controls="settings-panel"
              class={tab === id ? 'tab tab-selected' : 'tab'}
              onClick={() => setTab(id)}
            >
              {text}
            </button>
          ))}
        </div>
        <div class="settings-body" id="settings-panel" role="tabpanel" aria-labelledby={`tab-${tab}`}>
          {tab === 'general' && <GeneralTab {...props} />}
          {tab === 'engine' && <EngineTab {...props} />}
          {tab === 'data' && <DataTab {...props} />}
        </div>
        <footer class="dialog-footer">
          <button type="button" class="btn btn-secondary" onClick={props.onClose}>
            {UiText.cancel}
          </button>
          <button type="submit" class="btn btn-primary">
            {UiText.save}
          </button>
        </footer>
      </form>
    </div>
  );
}

function Row(props: { title: string; hint: string; children: JSX.Element | JSX.Element[] | false; id: string }) {
  return (
    <div class="setting-row">
      <div class="setting-text">
        <div class="setting-title" id={`${props.id}-title`}>
          {props.title}
        </div>
        <div class="setting-hint" id={`${props.id}-hint`}>
          {props.hint}
        </div>
      </div>
      <div class="setting-control">{props.children}</div>
    </div>
  );
}

// Shows the position the user gave it until the next snapshot arrives, whose value then
// wins: a refused change is corrected by the refresh, not at once.
function Switch(props: { id: string; checked: boolean; snapshot: unknown; disabled?: boolean; onChange: (on: boolean) => void }) {
  const [position, setPosition] = useState(props.checked);
  useEffect(() => setPosition(props.checked), [props.snapshot, props.checked]);
  return (
    <input
      type="checkbox"
      role="switch"
      class="switch"
      aria-labelledby={`${props.id}-title`}
      aria-describedby={`${props.id}-hint`}
      checked={position}
      disabled={props.disabled}
      onChange={(e) => {
        const on = e.currentTarget.checked;
        setPosition(on);
        props.onChange(on);
      }}
    />
  );
}

const THEMES: [ThemeChoice, string, LucideIcon][] = [
  ['system', UiText.themeSystem, Monitor],
  ['light', UiText.themeLight, Sun],
  ['dark', UiText.themeDark, Moon],
];

function GeneralTab(props: SettingsDialogProps) {
  const s = props.appState;
  const ocrAvailable = s?.ocr_available === true;
  return (
    <div class="settings-rows">
      <Row id="set-theme" title={UiText.appearance} hint={UiText.appearanceHint}>
        <div class="segmented" role="group" aria-labelledby="set-theme-title">
          {THEMES.map(([choice, text, Icon]) => (
            <button
              type="button"
              class={props.theme === choice ? 'segment segment-on' : 'segment'}
              aria-pressed={props.theme === choice}
              aria-label={text}
              title={text}
              onClick={() => props.onTheme(choice)}
            >
              <Icon size={15} aria-hidden="true" />
            </button>
          ))}
        </div>
      </Row>
      <Row id="set-ocr" title={UiText.ocrLabel} hint={ocrAvailable ? UiText.ocrHint : UiText.ocrUnavailable}>
        <Switch id="set-ocr" snapshot={s} checked={s?.ocr === true} disabled={!ocrAvailable} onChange={props.onSetOcr} />
      </Row>
      <Row
        id="set-vision"
        title={UiText.visionLabel}
        hint={props.visionBusy ? `${UiText.visionDownloading}: ${props.visionProgress}` : UiText.visionNote}
      >
        <Switch id="set-vision" snapshot={s} checked={s?.vision === true} disabled={props.visionBusy} onChange={props.onToggleVision} />
      </Row>
      <Row id="set-memory" title={UiText.memoryLabel} hint={memoryHintText(s?.memory_count ?? 0)}>
        <Switch id="set-memory" snapshot={s} checked={s?.memory === true} onChange={props.onSetMemory} />
      </Row>
      <Row id="set-update" title={UiText.updateCheckLabel} hint={UiText.updateCheckHint}>
        <Switch id="set-update" snapshot={s} checked={s?.update_check === true} onChange={props.onSetUpdateCheck} />
      </Row>
      <div class="setting-row">
        <div class="setting-title">{UiText.appVersion}</div>
        <div class="mono">{s?.version}</div>
      </div>
    </div>
  );
}

function Field(props: { field: keyof Draft; label: string; value: string } & Pick<SettingsDialogProps, 'onDraft' | 'onPick'>) {
  const pickable = props.field !== 'device';
  return (
    <div class="field">
      <label class="field-label" for={`field-${props.field}`}>
        {props.label}
      </label>
      <div class="field-row">
        <input
          id={`field-${props.field}`}
          class="input"
          value={props.value}
          spellcheck={false}
          onInput={(e) => props.onDraft(props.field, e.currentTarget.value)}
        />
        {pickable && (
          <button
            type="button"
            class="btn btn-secondary btn-icon"
            aria-label={UiText.chooseRoot}
            title={UiText.chooseRoot}
            onClick={() => props.onPick(props.field as 'llama_dir' | 'models_dir')}
          >
            <Folder size={15} aria-hidden="true" />
          </button>
        )}
      </div>
    </div>
  );
}

function EngineTab(props: SettingsDialogProps) {
  const s = props.appState;
  const engine = s?.engine;
  const hw = props.hardware as { llama_found?: boolean; chosen?: { name: string; total_mib: number } | null } | null;
  const device = engine ? engine.generation_device || engine.embedding_device : '';
  return (
    <div class="settings-rows">
      <Field field="llama_dir" label={UiText.llamaDir} value={props.draft.llama_dir} {...props} />
      <Field field="models_dir" label={UiText.modelsDir} value={props.draft.models_dir} {...props} />
      <Field field="device" label={UiText.device} value={props.draft.device} {...props} />
      {engine && (
        <div class="card engine-card">
          <div>
            <strong>{UiText.engine}</strong>{' '}
            {stateWord(ENGINE_WORDS, engine.embedding)} / {stateWord(ENGINE_WORDS, engine.generation)}
          </div>
          {(engine.embedding_device || engine.generation_device) && (
            <div class="engine-line">
              {UiText.runningOn} {device}
            </div>
          )}
          {hw?.llama_found === true && (
            <div class="engine-line">
              <Cpu size={13} aria-hidden="true" />{' '}
              {hw.chosen ? UiText.gpuUsed(hw.chosen.name, graphicsSize(hw.chosen.total_mib)) : UiText.gpuNone}
            </div>
          )}
          {engine.message && <div class="engine-line">{engine.message}</div>}
        </div>
      )}
      <div>
        <button type="button" class="btn btn-secondary" onClick={props.onRestartEngine}>
          <RotateCw size={14} aria-hidden="true" />
          {UiText.restartEngine}
        </button>
      </div>
    </div>
  );
}

function DataTab(props: SettingsDialogProps) {
  const rows: [string, string, string, () => void][] = [
    ['clear-index', UiText.clearIndex, UiText.clearIndexHint, props.onClearIndex],
    ['clear-history', UiText.clearHistory, UiText.clearHistoryHint, props.onClearHistory],
    ['clear-memory', UiText.clearMemory, UiText.clearMemoryHint, props.onClearMemory],
  ];
  return (
    <div class="settings-rows">
      {rows.map(([id, title, hint, run]) => (
        <Row id={id} title={title} hint={hint}>
          <button type="button" class="btn btn-danger btn-sm" onClick={run}>
            <Trash2 size={14} aria-hidden="true" />
            {title}
          </button>
        </Row>
      ))}
    </div>
  );
}
