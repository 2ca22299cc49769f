// The sidebar's rules as pure functions: the root's short name, each document's badge and
// the column width, clamped to the window and kept in local storage (key absent for the
// default). Storage may be missing or throw; the width then falls back to the default.

import { UiText } from '../text';
import type { DocumentRow } from '../types';

export const SIDEBAR_DEFAULT = 288;
export const SIDEBAR_MIN = 220;
export const SIDEBAR_MAX = 560;
export const SIDEBAR_WIDTH_KEY = 'tavro-sidebar-width';
// What the main area needs beside the sidebar.
const MAIN_RESERVE = 360;

// The last part of the path without trailing separators; the whole path when that is empty.
export function root_name(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  const parts = trimmed.split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

export type BadgeColour = 'red' | 'yellow' | 'green' | 'neutral';

const STATUS_TEXT: Readonly<Record<string, string>> = {
  queued: UiText.statusQueued,
  indexed: UiText.statusIndexed,
  unsupported: UiText.statusUnsupported,
  error: UiText.statusError,
};

export function document_badge(doc: DocumentRow, indexing: string | null | undefined): { text: string; colour: BadgeColour } {
  const status = String(doc.status ?? '');
  const unavailable = doc.availability === 'unavailable';
  const current = indexing != null && doc.rel_path === indexing;
  let text: string;
  if (unavailable) text = UiText.statusUnavailable;
  else if (current) text = UiText.statusIndexing;
  else if (status === 'queued' && Number(doc.chunks) > 0) text = UiText.statusUpdating;
  else text = Object.hasOwn(STATUS_TEXT, status) ? STATUS_TEXT[status] : status;
  let colour: BadgeColour = 'neutral';
  if (unavailable || status === 'error') colour = 'red';
  else if (current || status === 'queued') colour = 'yellow';
  else if (status === 'indexed') colour = 'green';
  return { text, colour };
}

export const WATCH_WORDS: Readonly<Record<string, string>> = {
  active: UiText.watchActive,
  unavailable: UiText.watchUnavailable,
  error: UiText.watchError,
  stopped: UiText.watchStopped,
};

export function clamp_sidebar_width(width: number, windowWidth = 1280): number {
  const w = Number.isFinite(width) ? width : SIDEBAR_DEFAULT;
  const upper = Math.max(SIDEBAR_MIN, Math.min(SIDEBAR_MAX, windowWidth - MAIN_RESERVE));
  return Math.round(Math.min(Math.max(w, SIDEBAR_MIN), upper));
}

interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function readSidebarWidth(storage: () => StorageLike | null | undefined, windowWidth: number): number {
  let stored: number;
  try {
    const text = storage()?.getItem(SIDEBAR_WIDTH_KEY);
    stored = text == null || text === '' ? NaN : Number(text);
  } catch {
    return SIDEBAR_DEFAULT;
  }
  if (!Number.isFinite(stored) || stored === 0) stored = SIDEBAR_DEFAULT;
  return clamp_sidebar_width(stored, windowWidth);
}

export function storeSidebarWidth(storage: () => StorageLike | null | undefined, width: number): void {
  try {
    const s = storage();
    if (width === SIDEBAR_DEFAULT) s?.removeItem(SIDEBAR_WIDTH_KEY);
    else s?.setItem(SIDEBAR_WIDTH_KEY, String(width));
  } catch {
    // The width then lasts as long as the page.
  }
}
