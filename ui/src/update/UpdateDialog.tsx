// The offer of a newer version, over everything else on the page. It has no close button
// and a click beside it does nothing: the user answers with one of its two buttons, both
// of which wait while the package downloads.

import { Download } from 'lucide-preact';
import { useEffect, useRef } from 'preact/hooks';
import { UiText } from '../text';
import { updateDialogView, type UpdateInfoView } from './updateRules';

export interface UpdateDialogProps {
  info: UpdateInfoView;
  busy: boolean;
  error: string;
  progress: unknown;
  onInstall: () => void;
  onLater: () => void;
}

export function UpdateDialog(props: UpdateDialogProps) {
  const view = updateDialogView(props.info, props.busy, props.error, props.progress);
  const dialog = useRef<HTMLDivElement>(null);
  // The offer can arrive while the user types a question: the dialog takes the focus
  // itself, not a button, so a key meant for the composer neither starts nor turns down
  // the update. When the download starts the pressed button is disabled, and the focus
  // would fall to the page behind; it comes back to the dialog instead.
  useEffect(() => dialog.current?.focus(), [props.busy]);
  return (
    <div class="backdrop update-backdrop">
      <div
        ref={dialog}
        class="update-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-title"
        aria-describedby="update-body"
        tabIndex={-1}
      >
        <header class="dialog-header update-header">
          <Download size={17} class="update-icon" aria-hidden="true" />
          <h2 id="update-title" class="dialog-title">
            {UiText.updateTitle}
          </h2>
        </header>
        <div class="update-content">
          <p id="update-body">{view.body}</p>
          {view.notes != null && (
            <section class="update-notes" aria-labelledby="update-notes-title">
              <div id="update-notes-title" class="eyebrow">
                {UiText.updateNotes}
              </div>
              <div class="update-notes-text">{view.notes}</div>
            </section>
          )}
          <p class="update-hint">{UiText.updateRestartNote}</p>
          {view.download && (
            <div class="update-download">
              <div
                class={view.download.percent == null ? 'progress progress-indeterminate update-progress' : 'progress update-progress'}
                role="progressbar"
                aria-label={UiText.updateDownloading}
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={view.download.percent ?? undefined}
              >
                <div class="progress-fill" style={view.download.percent == null ? undefined : { width: `${view.download.percent}%` }} />
              </div>
              <div class="update-download-text">
                {view.download.text}
              </div>
            </div>
          )}
          {view.failure != null && (
            <p class="update-failure" role="alert">
              {view.failure}
            </p>
          )}
        </div>
        <footer class="dialog-footer">
          <button type="button" class="btn btn-secondary" disabled={view.buttonsDisabled} onClick={props.onLater}>
            {UiText.updateLater}
          </button>
          <button type="button" class="btn btn-primary" disabled={view.buttonsDisabled} onClick={props.onInstall}>
            {UiText.updateNow}
          </button>
        </footer>
      </div>
    </div>
  );
}
