// A `Bridge` for tests of the page's logic in Node: commands answer from a table of
// handlers, pickers and the confirmation box from preset answers, and `emit` plays an
// event from the shell. Every request is recorded in order, so a test can check what the
// page asked for and what it left alone.

import type { Bridge, BridgeRequest, FileFilter, Unlisten } from '../bridge';

export type StubCommand = (args: Record<string, unknown>) => unknown;

export interface StubBridgeOptions {
  // A handler returns the result, or throws (or rejects) with the error text.
  commands?: Record<string, StubCommand>;
  folder?: string | null;
  file?: string | null;
  confirm?: boolean;
}

// A call the page made, in the form the real bridge would post it.
export type StubCall = BridgeRequest;

export interface StubBridge extends Bridge {
  readonly calls: StubCall[];
  readonly options: StubBridgeOptions;
  emit(event: string, payload: unknown): void;
  invoked(cmd: string): Record<string, unknown>[];
}

// A core given only `list_documents` answers `list_document_changes` with that whole list
// each time, as the core does for a mark it never gave.
function wholeListFrom(commands: Record<string, StubCommand> | undefined, cmd: string): StubCommand | undefined {
  const list = commands?.list_documents;
  if (cmd !== 'list_document_changes' || !list) return undefined;
  return async (args) => ({ mark: 1, full: true, rows: await list(args), removed: [] });
}

export function createStubBridge(options: StubBridgeOptions = {}): StubBridge {
  const calls: StubCall[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  return {
    calls,
    options,
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ kind: 'invoke', cmd, args });
      const handler = options.commands?.[cmd] ?? wholeListFrom(options.commands, cmd);
      if (!handler) throw `okänt kommando: ${cmd}`;
      try {
        return (await handler(args)) as T;
      } catch (reason) {
        throw typeof reason === 'string' ? reason : String((reason as Error)?.message ?? reason);
      }
    },
    listen<T>(event: string, handler: (payload: T) => void): Unlisten {
      const entry = (payload: unknown) => handler(payload as T);
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(entry);
      return () => set.delete(entry);
    },
    async pickFolder() {
      calls.push({ kind: 'pick_folder' });
      return options.folder ?? null;
    },
    async pickFile(filters: FileFilter[]) {
      calls.push({ kind: 'pick_file', filters });
      return options.file ?? null;
    },
    async message(message: string) {
      calls.push({ kind: 'message', message });
    },
    async confirm(message: string) {
      calls.push({ kind: 'confirm', message });
      return options.confirm ?? false;
    },
    async openUrl(url: string) {
      calls.push({ kind: 'open_url', url });
    },
    async copyText(text: string) {
      calls.push({ kind: 'copy_text', text });
    },
    emit(event: string, payload: unknown) {
      for (const entry of [...(listeners.get(event) ?? [])]) entry(payload);
    },
    invoked(cmd: string) {
      return calls.flatMap((c) => (c.kind === 'invoke' && c.cmd === cmd ? [c.args] : []));
    },
  };
}
