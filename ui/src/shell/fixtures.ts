// Small builders for the shell's tests: an answer and a
// stub bridge that answers the commands a start needs.

import { createStubBridge, type StubBridge, type StubCommand } from '../testing/stubBridge';
import { snapshot, source } from '../../test-support/coreFixtures.js';
import type { AnswerPayload, StateSnapshot } from '../types';

export { snapshot, source };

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

// A clock that moves only when told: sleeps end once `advance` has passed their end.
export interface ManualClock {
  now(): number;
  sleep(ms: number): Promise<void>;
  advance(ms: number): void;
  readonly sleeps: number[];
}

export function manualClock(): ManualClock {
  let time = 0;
  const waiting: { until: number; wake: () => void }[] = [];
  const sleeps: number[] = [];
  return {
    sleeps,
    now: () => time,
    sleep(ms: number) {
      sleeps.push(ms);
      return new Promise<void>((wake) => waiting.push({ until: time + ms, wake }));
    },
    advance(ms: number) {
      time += ms;
      for (const w of waiting.splice(0)) {
        if (w.until <= time) w.wake();
        else waiting.push(w);
      }
    },
  };
}
