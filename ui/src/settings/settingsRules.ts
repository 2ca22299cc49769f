// The settings dialog's small rules: the engine's state words, the graphics memory as the
// engine tab writes it, the memory hint with its count, and what "Spara" sends.

import { UiText } from '../text';

// The settings form as the user edits it: each field as typed, "" for not set.
export interface Draft {
  llama_dir: string;
  models_dir: string;
  device: string;
}

export const ENGINE_WORDS: Readonly<Record<string, string>> = {
  stopped: UiText.engineStopped,
  starting: UiText.engineStarting,
  ready: UiText.engineReady,
  error: UiText.engineError,
};

// Tenths of a GiB with a decimal point: 8192 MiB reads "8 GB", 7800 MiB "7.6 GB".
export function graphicsSize(totalMib: number): string {
  return `${Math.round(totalMib / 102.4) / 10} GB`;
}

export function memoryHintText(count: number): string {
  return `${UiText.memoryHint} ${count !== 0 ? `${UiText.memoryCount(count)}.` : ''}`;
}

// An emptied field means "not set"; the vision switch is not the form's to send.
export function saveArgs(draft: Draft): { settings: Record<string, string | null> } {
  const orNull = (text: string) => (text === '' ? null : text);
  return {
    settings: { llama_dir: orNull(draft.llama_dir), models_dir: orNull(draft.models_dir), device: orNull(draft.device) },
  };
}
