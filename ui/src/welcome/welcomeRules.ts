// What the welcome screen decides from the models' status: which models it lists, what its
// one button says, whether too little disk space blocks it, each model's progress and
// the hardware line. Pure functions over the core's results.

import { format_size } from '../files';
import { UiText } from '../text';
import type { ModelProgress } from '../types';

export interface ModelEntry {
  id: string;
  title: string;
  size: number;
  state: string;
  optional: boolean;
  license: string;
  license_url: string;
  partial_bytes: number;
}

export interface ModelsStatusView {
  models: ModelEntry[];
  remaining_bytes: number;
  free_bytes: number;
  dir: string;
  downloading: boolean;
}

export interface HardwareView {
  llama_found?: boolean;
  chosen?: { name: string; total_mib: number } | null;
}

// Room kept free beyond what the download itself needs.
export const SPACE_MARGIN = 256 * 1024 * 1024;

export const MODEL_STATE_WORDS: Readonly<Record<string, string>> = {
  missing: UiText.modelMissing,
  partial: UiText.modelPartial,
  ready: UiText.modelReady,
  unverified: UiText.modelUnverified,
  corrupt: UiText.modelCorrupt,
};

export function listedModels(status: ModelsStatusView): ModelEntry[] {
  return (status.models ?? []).filter((m) => m.optional === false);
}

export function downloadNeeded(models: ModelEntry[]): boolean {
  return models.some((m) => m.state === 'missing' || m.state === 'partial' || m.state === 'corrupt');
}

export function mainButtonText(models: ModelEntry[]): string {
  if (models.some((m) => m.state === 'partial')) return UiText.resumeDownload;
  if (downloadNeeded(models)) return UiText.startDownload;
  return UiText.verifyFiles;
}

export function blocked(status: ModelsStatusView): boolean {
  return downloadNeeded(listedModels(status)) && status.free_bytes < status.remaining_bytes + SPACE_MARGIN;
}

// Percent of the bar, not rounded; 0 without an event or a total.
export function modelProgressPercent(event: ModelProgress | undefined): number {
  if (!event || !event.total) return 0;
  return Math.min(100, (100 * event.done) / event.total);
}

export function hardwareLine(hardware: HardwareView | null): string {
  if (hardware?.llama_found !== true) return UiText.gpuUnknown;
  const chosen = hardware.chosen;
  if (chosen) return UiText.gpuUsed(chosen.name, format_size(chosen.total_mib * 1024 * 1024));
  return UiText.gpuNone;
}

// An outside link the desktop may open: web addresses only, never a file or a script.
export function isWebUrl(url: string): boolean {
  try {
    const protocol = new URL(url).protocol;
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}
