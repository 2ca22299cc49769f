// Small builders for the shell's tests: a state snapshot, an answer's sources and a
// stub bridge that answers the commands a start needs.

import { createStubBridge, type StubBridge, type StubCommand } from '../testing/stubBridge';
import type { AnswerPayload, AnswerSource, StateSnapshot } from './types';

export function snapshot(over: Partial<StateSnapshot> = {}): StateSnapshot {
  return {
    root: '/home/anna/Dokument',
    root_available: true,
    folders: [],
    missing_folders: [],
    status_counts: [],
    models_ready: true,
    ocr: false,
    vision: false,
    vision_ready: false,
    ocr_available: true,
    watch_state: 'active',
    watch_message: '',
    busy: false,
    settings: { llama_dir: '/opt/llama', models_dir: '/opt/models', device: null, vision: false },
    engine: { embedding: 'ready', generation: 'ready', embedding_device: '', generation_device: '', message: '' },
    version: '0.3.0',
    memory: true,
    memory_count: 0,
    update_check: true,
    ...over,
  };
}

export function source(label: string, over: Partial<AnswerSource> = {}): AnswerSource {
  const n = Number(label.slice(1));
  return {
    label,
    chunk_id: 100 + n,
    document_id: n,
    title: `Dokument ${n}`,
    rel_path: `avtal/dokument-${n}.pdf`,
    heading_path: '',
    line_start: 1,
    line_end: 1,
    page: n,
    paragraphs: false,
    ocr: false,
    vision: false,
    ...over,
  };
}

export function answer(over: Partial<AnswerPayload> = {}): AnswerPayload {
  return {
    message_id: 7,
    text: 'Svaret [S1].',
    sources: [source('S1')],
    valid_labels: ['S1'],
    invalid_labels: [],
    unsupported_quotes: [],
    abstained: false,
    cancelled: false,
    prompt_tokens: 10,
    completion_tokens: 5,
    ...over,
  };
}

// A bridge whose commands answer like a core with the given snapshot; `commands`
// replaces single handlers.
export function coreBridge(state: Partial<StateSnapshot> = {}, commands: Record<string, StubCommand> = {}): StubBridge {
  return createStubBridge({
    commands: {
      product_name: () => 'Tavro',
      get_state: () => snapshot(state),
      list_documents: () => [],
      folder_tree: () => [],
      models_status: () => ({ models: [] }),
      hardware_info: () => ({ gpus: [] }),
      rescan: () => null,
      check_update: () => null,
      answer_is_stale: () => false,
      ask: () => null,
      new_conversation: () => null,
      cancel_answer: () => null,
      source_detail: () => null,
      open_original: () => null,
      choose_root: () => null,
      ...commands,
    },
  });
}

// Lets every pending promise chain run to its end.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
