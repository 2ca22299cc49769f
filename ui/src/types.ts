// The shapes of what the core sends the page: command results and event payloads, as the
// page reads them. Members the page never reads are left out; everything here mirrors
// docs/formats/page-events.md and the command results of the router.

export interface SettingsRecord {
  llama_dir: string | null;
  models_dir: string | null;
  device: string | null;
  vision?: boolean;
}

export interface FolderRule {
  relative_path: string;
  included: boolean;
  recursive: boolean;
}

// The result of `get_state`.
export interface StateSnapshot {
  root: string | null;
  root_available: boolean;
  folders: FolderRule[];
  missing_folders: string[];
  status_counts: [string, number][];
  models_ready: boolean;
  ocr: boolean;
  vision: boolean;
  vision_ready: boolean;
  ocr_available: boolean;
  watch_state: string;
  watch_message: string;
  busy: boolean;
  settings: SettingsRecord;
  engine: {
    embedding: string;
    generation: string;
    embedding_device: string;
    generation_device: string;
    message: string;
  };
  version: string;
  memory: boolean;
  memory_count: number;
  update_check: boolean;
}

// One row of `list_documents` and one node of `folder_tree`: the sidebar reads them.
export type DocumentRow = Record<string, unknown> & { id: number; rel_path: string };
// The answer of `list_document_changes`: the whole list (`full`) or the rows added or
// changed and the ids removed since the `since` the page sent; `mark` is the next `since`.
export interface DocumentChanges {
  mark: number;
  full: boolean;
  rows: DocumentRow[];
  removed: number[];
}
export interface FolderNode {
  rel: string;
  name: string;
  state: string;
  children: FolderNode[];
}

// The passage fields shared by an answer's source record and a `source_detail` result.
export interface Locatable {
  rel_path: string;
  title: string;
  heading_path: string;
  page: number | null;
  line_start: number;
  line_end: number;
  paragraphs: boolean;
  ocr: boolean;
  vision: boolean;
}

export interface AnswerSource extends Locatable {
  label: string;
  chunk_id: number;
  document_id: number;
}

// The result of `source_detail`; null when the chunk is gone.
export interface SourceDetail extends Locatable {
  chunk_id: number;
  document_id: number;
  text: string;
  version: string;
  document_status: string;
}

export interface AnswerPayload {
  message_id: number;
  text: string;
  sources: AnswerSource[];
  valid_labels: string[];
  invalid_labels: string[];
  unsupported_quotes: string[];
  abstained: boolean;
  cancelled: boolean;
  prompt_tokens: number;
  completion_tokens: number;
}

export type AnswerEvent = { Ok: AnswerPayload } | { Err: string | null };

export type UiEvent =
  | { type: 'token'; text: string }
  | { type: 'engine'; message: string }
  | { type: 'index_progress'; done: number; total: number; current: string }
  | ({ type: 'scanned' } & Record<string, unknown>)
  | ({ type: 'index_done' } & Record<string, unknown>)
  | { type: 'model_progress'; id: string; phase: string; done: number; total: number }
  | { type: 'models_finished'; error: string | null }
  | { type: 'watch'; state: string; message: string }
  | { type: 'scan_finished'; error: string | null };

export type IndexProgress = Extract<UiEvent, { type: 'index_progress' }>;
export type ModelProgress = Extract<UiEvent, { type: 'model_progress' }>;

// The results of the welcome, settings, status and update screens are read by those
// screens; the shell only keeps them.
export type ModelsStatus = Record<string, unknown>;
export type HardwareInfo = Record<string, unknown>;
export type StatusReport = Record<string, unknown>;
export type UpdateInfo = Record<string, unknown>;

export interface UserMessage {
  role: 'user';
  text: string;
}

export interface AssistantMessage {
  role: 'assistant';
  text: string;
  streaming: boolean;
  sources: AnswerSource[];
  validLabels: string[];
  invalid: string[];
  unsupportedQuotes: string[];
  abstained?: boolean;
  cancelled?: boolean;
  messageId?: number;
  stale?: boolean;
  showAll?: boolean;
}

export type Message = UserMessage | AssistantMessage;

export type SourceSelection =
  | { label: string; detail: SourceDetail; meta: AnswerSource; missing?: false }
  | { label: string; detail: null; meta?: AnswerSource; missing?: boolean };
