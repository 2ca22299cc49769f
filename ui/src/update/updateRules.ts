// What the update dialog shows for the offer, the busy flag, the error and the last
// progress event: pure functions over the core's payloads, which arrive as JSON and are
// read member by member rather than trusted to have their shape.

import { UiText } from '../text';

// `check_update`'s offer.
export interface UpdateInfoView {
  version: string;
  current: string;
  notes?: string | null;
}

// `tavro-update-progress`: running totals; `total` is null when the server announced no
// length.
export interface UpdateProgressView {
  downloaded: number;
  total: number | null;
}

// The share of the package received, 0 to 100, or null when it cannot be told: no event
// yet, no announced length, or a length of 0. A server that sends more than it announced
// never shows more than 100.
export function updatePercent(progress: unknown): number | null {
  if (typeof progress !== 'object' || progress === null) return null;
  const { downloaded, total } = progress as Partial<UpdateProgressView>;
  if (typeof total !== 'number' || total === 0 || typeof downloaded !== 'number') return null;
  return Math.min(100, Math.round((100 * downloaded) / total));
}

export interface UpdateDialogView {
  body: string;
  // The release notes, or null when there are none to show.
  notes: string | null;
  // While the download runs: the bar's percentage (null: the indeterminate bar) and the
  // line under it. Null when nothing runs.
  download: { percent: number | null; text: string } | null;
  // The failure line, or null.
  failure: string | null;
  buttonsDisabled: boolean;
}

export function updateDialogView(
  info: UpdateInfoView,
  busy: boolean,
  error: string,
  progress: unknown,
): UpdateDialogView {
  const percent = updatePercent(progress);
  const notes = typeof info.notes === 'string' && info.notes !== '' ? info.notes : null;
  return {
    body: UiText.updateBody(String(info.version ?? ''), String(info.current ?? '')),
    notes,
    download: busy
      ? { percent, text: percent == null ? UiText.updateDownloading : `${UiText.updateDownloading} ${percent} %` }
      : null,
    failure: error ? `${UiText.updateFailed}: ${error}` : null,
    buttonsDisabled: busy,
  };
}
