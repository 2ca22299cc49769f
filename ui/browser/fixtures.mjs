// What the stub host answers for the browser tests: a core with a root, ready models and
// an empty library, and builders for answers and passages.

import { snapshot, source } from '../test-support/coreFixtures.js';

export { snapshot, source };

export function coreReplies(state = {}, commands = {}) {
  const ok = (value) => ({ ok: value });
  return {
    commands: {
      product_name: ok('Tavro'),
      get_state: ok(snapshot(state)),
      list_documents: ok([]),
      folder_tree: ok([]),
      models_status: ok({ models: [] }),
      hardware_info: ok({ gpus: [] }),
      rescan: ok(null),
      check_update: ok(null),
      answer_is_stale: ok(false),
      ask: ok(null),
      cancel_answer: ok(null),
      new_conversation: ok(null),
      source_detail: ok(null),
      open_original: ok(null),
      ...commands,
    },
  };
}

export function answer(over = {}) {
  return {
    message_id: 42,
    text: 'Uppsägningstiden är **tre månader** [S1, S2].\n\nHyran betalas i förskott [S2].',
    sources: ['S1', 'S2', 'S3', 'S4'].map((l) => source(l)),
    valid_labels: ['S1', 'S2'],
    invalid_labels: [],
    unsupported_quotes: [],
    abstained: false,
    cancelled: false,
    prompt_tokens: 900,
    completion_tokens: 40,
    ...over,
  };
}

export function passage(over = {}) {
  return {
    chunk_id: 101,
    document_id: 1,
    rel_path: 'avtal/hyresavtal-1.pdf',
    title: 'Hyresavtal 1',
    heading_path: 'Hyresavtal 1 > Uppsägning',
    text: 'Avtalet kan sägas upp med tre månaders varsel.\nUppsägningen ska vara skriftlig [S1].',
    line_start: 0,
    line_end: 0,
    page: 3,
    paragraphs: false,
    ocr: false,
    vision: false,
    version: '3f9a0c1d2e4b5a69',
    document_status: 'indexed',
    ...over,
  };
}
