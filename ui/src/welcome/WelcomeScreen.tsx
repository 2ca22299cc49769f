// The first-start layer over the whole page while the required model files are not
// ready: the models with their state and progress, the hardware, the disk space and one
// button to download, resume, check or cancel. State and callbacks come from the shell.

import { format_size } from '../files';
import { stateWord, UiText } from '../text';
import type { ModelProgress } from '../types';
import {
  blocked,
  downloadNeeded,
  hardwareLine,
  isWebUrl,
  listedModels,
  mainButtonText,
  MODEL_STATE_WORDS,
  modelProgressPercent,
  type HardwareView,
  type ModelEntry,
  type ModelsStatusView,
} from './welcomeRules';

export interface WelcomeScreenProps {
  status: ModelsStatusView;
  hardware: HardwareView | null;
  progress: Record<string, ModelProgress>;
  busy: boolean;
  error: string;
  onStart: () => void;
  onCancel: () => void;
  onImport: (id: string) => void;
  onOpenLink: (url: string) => void;
}

export function WelcomeScreen(props: WelcomeScreenProps) {
  const { status, busy } = props;
  const models = listedModels(status);
  const needed = downloadNeeded(models);
  const isBlocked = blocked(status);
  return (
    <div class="welcome-layer">
      <div class="welcome-card card">
        <h1 class="welcome-title">{UiText.welcomeTitle}</h1>
        <p class="welcome-text">{UiText.welcomeLocal}</p>
        <p class="welcome-text">{UiText.welcomeModels}</p>
        <ul class="model-list">
          {models.map((m) => (
            <ModelItem
              key={m.id}
              model={m}
              event={busy ? props.progress[m.id] : undefined}
              busy={busy}
              onImport={props.onImport}
              onOpenLink={props.onOpenLink}
            />
          ))}
        </ul>
        <p class="welcome-line">
          <strong>{UiText.hardware}:</strong> {hardwareLine(props.hardware)}
        </p>
        <p class="welcome-line">
          {needed && (
            <>
              {UiText.toDownload}: <strong>{format_size(status.remaining_bytes)}</strong>
              {' · '}
            </>
          )}
          {UiText.freeSpace}: <strong>{format_size(status.free_bytes)}</strong>
          {' · '}
          {UiText.savedIn}: <span class="mono">{status.dir}</span>
        </p>
        {isBlocked && <div class="alert alert-warning">{UiText.notEnoughSpace}</div>}
        {props.error && (
          <p class="welcome-error" role="alert">
            {props.error}
          </p>
        )}
        <div class="welcome-actions">
          {busy ? (
            <button type="button" class="btn btn-secondary" onClick={props.onCancel}>
              {UiText.cancel}
            </button>
          ) : (
            <button type="button" class="btn btn-primary" disabled={isBlocked} onClick={props.onStart}>
              {mainButtonText(models)}
            </button>
          )}
        </div>
        <p class="welcome-note">{UiText.downloadSource}</p>
      </div>
    </div>
  );
}

interface ModelItemProps {
  model: ModelEntry;
  event: ModelProgress | undefined;
  busy: boolean;
  onImport: (id: string) => void;
  onOpenLink: (url: string) => void;
}

function ModelItem(props: ModelItemProps) {
  const { model, event, busy } = props;
  return (
    <li class="model-item">
      <div class="model-head">
        <strong>{model.title}</strong>
        <span class="model-meta">
          {format_size(model.size)} · {stateWord(MODEL_STATE_WORDS, model.state)}
          {model.state === 'partial' ? ` (${format_size(model.partial_bytes)})` : ''}
        </span>
      </div>
      {event && (
        <div class="model-progress">
          <div class="progress">
            <div class="progress-fill" style={{ width: `${modelProgressPercent(event)}%` }} />
          </div>
          <div class="model-progress-text">
            {event.phase === 'verify' ? UiText.verifying : UiText.downloading} {format_size(event.done)} /{' '}
            {format_size(event.total)}
          </div>
        </div>
      )}
      <div class="model-license">
        {UiText.license}:{' '}
        {isWebUrl(model.license_url) ? (
          <a
            href={model.license_url}
            onClick={(e) => {
              // The page never navigates away; the desktop's browser opens the link.
              e.preventDefault();
              props.onOpenLink(model.license_url);
            }}
          >
            {model.license}
          </a>
        ) : (
          model.license
        )}
        {!busy && model.state !== 'ready' && (
          <>
            {' · '}
            <button type="button" class="link-btn" onClick={() => props.onImport(model.id)}>
              {UiText.importFile}
            </button>
          </>
        )}
      </div>
    </li>
  );
}
