// How the status view writes the report: Swedish counts and times, sizes down to "1 kB",
// the overall health, and the lengths of its bars. Pure functions over the report.

import { format_size } from '../files';
import { UiText } from '../text';

export interface StatusReportView {
  generated_ms: number;
  version: string;
  root: string | null;
  health: { level: string; text: string }[];
  documents: {
    total: number;
    by_status: [string, number][];
    by_type: [string, number][];
    chunks: number;
    vectors: number;
    errors: { path: string; message: string }[];
    last_scan: number | null;
    watch_state: string;
  };
  disk: { items: { key?: string; label: string; bytes: number; path: string }[]; total_bytes: number; free_bytes: number };
  conversations: {
    conversations: number;
    questions: number;
    memories: number;
    memory_oldest_ms: number | null;
    memory_last_used_ms: number | null;
    turn_vectors: number;
  };
  engine: { embedding: string; generation: string; embedding_device: string; generation_device: string; message: string };
  performance: {
    samples: number;
    median_tokens_per_sec: number | null;
    median_first_token_ms: number | null;
    recent: { tokens_per_sec: number; created_ms: number }[];
  };
}

const COUNT = new Intl.NumberFormat('sv-SE');
const TIME = new Intl.DateTimeFormat('sv-SE', { dateStyle: 'medium', timeStyle: 'short' });
const ONE_DECIMAL = new Intl.NumberFormat('sv-SE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const MIB = 1024 * 1024;

export const formatCount = (n: number): string => COUNT.format(n);

// Milliseconds since 1970; a missing or zero time reads "–".
export function formatTime(ms: number | null | undefined): string {
  return ms ? TIME.format(new Date(ms)) : '–';
}

// One decimal with a decimal comma.
export const formatDecimal = (n: number): string => ONE_DECIMAL.format(n);

export function statusSize(bytes: number): string {
  if (bytes >= MIB) return format_size(bytes);
  if (bytes <= 0) return '0 kB';
  return `${Math.max(1, Math.round(bytes / 1024))} kB`;
}

export function clearedNote(files: number, bytes: number): string {
  return UiText.statusCleared(files, statusSize(bytes));
}

const LEVEL_RANK: Readonly<Record<string, number>> = { ok: 0, info: 1, warn: 2, error: 3 };
const LEVELS = ['ok', 'info', 'warn', 'error'];

export function overallHealth(items: { level: string }[]): string {
  let worst = 0;
  for (const item of items) worst = Math.max(worst, LEVEL_RANK[item.level] ?? 0);
  return LEVELS[worst];
}

export const MAX_TYPE_BARS = 10;

// Each bar as a share of the largest (or of the whole, for the disk), in percent.
export function typeBars(byType: [string, number][]): { ext: string; count: number; percent: number }[] {
  const largest = Math.max(1, ...byType.map(([, n]) => n));
  return byType.slice(0, MAX_TYPE_BARS).map(([ext, count]) => ({ ext, count, percent: (100 * count) / largest }));
}

export function diskPercent(bytes: number, total: number): number {
  return Math.max(1, (100 * bytes) / Math.max(1, total));
}

// The core sends the newest first; the view draws the oldest at the left.
export function recentBars(recent: { tokens_per_sec: number; created_ms: number }[]): { percent: number; tip: string }[] {
  const largest = Math.max(1, ...recent.map((r) => r.tokens_per_sec));
  return [...recent].reverse().map((r) => ({
    percent: Math.max(6, (100 * r.tokens_per_sec) / largest),
    tip: `${formatDecimal(r.tokens_per_sec)} tokens/s · ${formatTime(r.created_ms)}`,
  }));
}
