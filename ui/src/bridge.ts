// The page's one way to the native shell.
//
// The shell registers a script message handler named "tavro" in the web view. The page
// posts one JSON object per request, tagged by `kind`, and gets back a promise that always
// resolves with {"ok": value} or {"err": "text"}; this adapter turns that into a resolved
// value or a rejection carrying the plain error text, which the page shows unchanged.
// Events travel the other way: the shell calls window.__tavro.dispatch(name, payload),
// which hands the payload to every listener registered for that name.
//
// The reply arrives as the JSON text of that object (the web view's own form) or, from
// the browser harness's relay, as the object itself; both are read alike.
//
// Requests (the `kind` and its members):
//   invoke      {cmd, args}  a command by name with one JSON argument object
//   pick_folder {}           the native folder picker; a path, or anything else for none
//   pick_file   {filters}    the native file picker, filters [{name, extensions}]
//   message     {message}    the native message box (the page never uses alert)
//   confirm     {message}    the native yes/no box; true only for yes
//   open_url    {url}        an outside link, opened by the desktop's browser
//
// Everything here runs on the page's one thread. The state logic talks to the `Bridge`
// interface only, so tests hand it a stub instead of a web view.

export interface FileFilter {
  name: string;
  extensions: string[];
}

export type Unlisten = () => void;

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten;
  pickFolder(): Promise<string | null>;
  pickFile(filters: FileFilter[]): Promise<string | null>;
  message(message: string): Promise<void>;
  confirm(message: string): Promise<boolean>;
  openUrl(url: string): Promise<void>;
  // Puts the text on the desktop's clipboard. The web view may refuse the page's own
  // clipboard write once the click's handler has awaited a command.
  copyText(text: string): Promise<void>;
}

export type BridgeRequest =
  | { kind: 'invoke'; cmd: string; args: Record<string, unknown> }
  | { kind: 'pick_folder' }
  | { kind: 'pick_file'; filters: FileFilter[] }
  | { kind: 'message'; message: string }
  | { kind: 'confirm'; message: string }
  | { kind: 'open_url'; url: string }
  | { kind: 'copy_text'; text: string };

export type BridgeReply = { ok: unknown } | { err: string };

export interface MessageHandler {
  postMessage(request: BridgeRequest): Promise<BridgeReply> | unknown;
}

export interface EventHub {
  dispatch(name: string, payload: unknown): void;
}

// What the adapter needs of the window; a plain object in tests.
export interface BridgeHost {
  webkit?: { messageHandlers?: { tavro?: MessageHandler } };
  __tavro?: EventHub;
}

// Shown when the page runs outside the program (opened in a plain browser).
export const NO_BRIDGE_TEXT = 'Sidan är inte ansluten till Tavro.';

// The text of a rejection, whatever was thrown: the adapter rejects with plain texts,
// but a listener or a later step may throw an Error.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

function unwrapReply(reply: unknown): unknown {
  if (typeof reply === 'string') {
    // The window sends its reply as JSON text: a large result crosses into the page in
    // one piece, and is built here in one parse.
    try {
      reply = JSON.parse(reply);
    } catch {
      throw `ogiltigt svar från Tavro: ${reply}`;
    }
  }
  if (reply && typeof reply === 'object') {
    if ('ok' in reply) return (reply as { ok: unknown }).ok;
    if ('err' in reply) throw errorText((reply as { err: unknown }).err);
  }
  // A reply of neither form means the two sides disagree; say so rather than guess.
  throw `ogiltigt svar från Tavro: ${JSON.stringify(reply) ?? String(reply)}`;
}

// Listeners by event name, shared by every bridge made on one host so that a dispatch
// reaches all of them.
class Listeners implements EventHub {
  private readonly byName = new Map<string, Set<(payload: unknown) => void>>();

  add(name: string, handler: (payload: unknown) => void): Unlisten {
    let set = this.byName.get(name);
    if (!set) {
      set = new Set();
      this.byName.set(name, set);
    }
    // A fresh wrapper per registration, so registering one function twice means two
    // deliveries and each unlisten removes exactly its own.
    const entry = (payload: unknown) => handler(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  dispatch(name: string, payload: unknown): void {
    const set = this.byName.get(name);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry(payload);
      } catch (reason) {
        // One faulty listener must not keep the event from the others; the error
        // still surfaces as an uncaught error of its own.
        setTimeout(() => {
          throw reason;
        });
      }
    }
  }
}

const hubs = new WeakMap<object, Listeners>();

function hubFor(host: BridgeHost): Listeners {
  let hub = hubs.get(host);
  if (!hub) {
    hub = new Listeners();
    hubs.set(host, hub);
    host.__tavro = { dispatch: (name, payload) => hub!.dispatch(name, payload) };
  }
  return hub;
}

// The bridge of the real program; `host` is the window.
export function createWebKitBridge(host: BridgeHost = window as unknown as BridgeHost): Bridge {
  const hub = hubFor(host);

  async function post(request: BridgeRequest): Promise<unknown> {
    const handler = host.webkit?.messageHandlers?.tavro;
    if (!handler) throw NO_BRIDGE_TEXT;
    let reply: unknown;
    try {
      reply = await handler.postMessage(request);
    } catch (reason) {
      // The web view rejects only when the native side failed to answer at all.
      throw errorText(reason);
    }
    return unwrapReply(reply);
  }

  const pathOrNull = (value: unknown) => (typeof value === 'string' ? value : null);

  return {
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) =>
      post({ kind: 'invoke', cmd, args }) as Promise<T>,
    listen: <T>(event: string, handler: (payload: T) => void) =>
      hub.add(event, handler as (payload: unknown) => void),
    pickFolder: async () => pathOrNull(await post({ kind: 'pick_folder' })),
    pickFile: async (filters) => pathOrNull(await post({ kind: 'pick_file', filters })),
    message: async (message) => {
      await post({ kind: 'message', message });
    },
    confirm: async (message) => (await post({ kind: 'confirm', message })) === true,
    openUrl: async (url) => {
      await post({ kind: 'open_url', url });
    },
    copyText: async (text) => {
      await post({ kind: 'copy_text', text });
    },
  };
}
