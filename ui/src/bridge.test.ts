import { describe, expect, it, vi } from 'vitest';
// The same stand-in host that the browser tests put into the page.
import { installStubHost } from '../test-support/stubHost.js';
import { createWebKitBridge, errorText, NO_BRIDGE_TEXT, type BridgeHost } from './bridge';
import { createStubBridge } from './testing/stubBridge';

type Host = BridgeHost & { __stubRequests: unknown[] };

function hostWith(replies: Record<string, unknown>): Host {
  const host = {} as Host;
  installStubHost(replies, host);
  return host;
}

// A host whose native side answers every request with `reply`.
function hostAnswering(reply: () => unknown): BridgeHost {
  return { webkit: { messageHandlers: { tavro: { postMessage: () => reply() } } } };
}

describe('requests to the native side', () => {
  it('invokes a command with its arguments and resolves with the ok value', async () => {
    const host = hostWith({ commands: { get_state: { ok: { root: '/hem/dok' } } } });
    const bridge = createWebKitBridge(host);
    await expect(bridge.invoke('get_state')).resolves.toEqual({ root: '/hem/dok' });
    await expect(bridge.invoke('get_state', { a: 1 })).resolves.toEqual({ root: '/hem/dok' });
    expect(host.__stubRequests).toEqual([
      { kind: 'invoke', cmd: 'get_state', args: {} },
      { kind: 'invoke', cmd: 'get_state', args: { a: 1 } },
    ]);
  });

  it('resolves a null result as null', async () => {
    const bridge = createWebKitBridge(hostWith({ commands: { rescan: { ok: null } } }));
    await expect(bridge.invoke('rescan')).resolves.toBeNull();
  });

  it('rejects with the plain error text', async () => {
    const bridge = createWebKitBridge(hostWith({ commands: { ask: { err: 'en likadan operation pågår redan' } } }));
    const reason = await bridge.invoke('ask', { question: 'x', history: [] }).catch((e: unknown) => e);
    expect(reason).toBe('en likadan operation pågår redan');
  });

  it('reads a reply sent as its JSON text, as the window sends it', async () => {
    const rows = [{ id: 1, rel_path: 'a.txt' }];
    const bridge = createWebKitBridge(hostAnswering(() => Promise.resolve(JSON.stringify({ ok: rows }))));
    await expect(bridge.invoke('list_documents')).resolves.toEqual(rows);
    const failing = createWebKitBridge(hostAnswering(() => Promise.resolve('{"err":"databasen är låst"}')));
    await expect(failing.invoke('list_documents')).rejects.toBe('databasen är låst');
  });

  it.each([
    ['a reply of neither form', () => Promise.resolve({ value: 1 }), /^ogiltigt svar från Tavro/],
    ['a text that is not JSON', () => Promise.resolve('{inte json'), /^ogiltigt svar från Tavro/],
    ['a text of neither form', () => Promise.resolve('"hej"'), /^ogiltigt svar från Tavro/],
    ['no reply at all', () => Promise.resolve(undefined), /^ogiltigt svar från Tavro/],
    ['a rejected post', () => Promise.reject(new Error('handler gone')), /^handler gone$/],
    ['a post that throws', () => { throw new Error('kastat'); }, /^kastat$/],
    ['an err that is not a text', () => Promise.resolve({ err: 42 }), /^42$/],
  ])('turns %s into a rejection with a text', async (_name, reply, text) => {
    const bridge = createWebKitBridge(hostAnswering(reply));
    const reason = await bridge.invoke('get_state').catch((e: unknown) => e);
    expect(typeof reason).toBe('string');
    expect(reason).toMatch(text);
  });

  it('rejects every request when the page runs outside the program', async () => {
    const bridge = createWebKitBridge({});
    await expect(bridge.invoke('get_state')).rejects.toBe(NO_BRIDGE_TEXT);
    await expect(bridge.pickFolder()).rejects.toBe(NO_BRIDGE_TEXT);
  });

  it('sends the pickers, boxes and links with their members', async () => {
    const host = hostWith({ folder: '/hem/anna/Dokument', file: '/tmp/m.gguf', confirm: true });
    const bridge = createWebKitBridge(host);
    expect(await bridge.pickFolder()).toBe('/hem/anna/Dokument');
    expect(await bridge.pickFile([{ name: 'GGUF', extensions: ['gguf'] }])).toBe('/tmp/m.gguf');
    expect(await bridge.confirm('Fortsätta?')).toBe(true);
    await bridge.message('Klart');
    await bridge.openUrl('https://example.org/licens');
    await bridge.copyText('Tavro 0.3.0\n');
    expect(host.__stubRequests).toEqual([
      { kind: 'pick_folder' },
      { kind: 'pick_file', filters: [{ name: 'GGUF', extensions: ['gguf'] }] },
      { kind: 'confirm', message: 'Fortsätta?' },
      { kind: 'message', message: 'Klart' },
      { kind: 'open_url', url: 'https://example.org/licens' },
      { kind: 'copy_text', text: 'Tavro 0.3.0\n' },
    ]);
  });

  it.each([
    [null, null],
    [undefined, null],
    [42, null],
    [['/a'], null],
    ['', ''],
  ])('a picker answer of %j yields %j', async (answer, expected) => {
    const bridge = createWebKitBridge(hostAnswering(() => Promise.resolve({ ok: answer })));
    expect(await bridge.pickFolder()).toBe(expected);
    expect(await bridge.pickFile([])).toBe(expected);
  });

  it.each([
    [true, true],
    [false, false],
    ['yes', false],
    [1, false],
    [null, false],
  ])('a confirmation answer of %j means %j', async (answer, expected) => {
    const bridge = createWebKitBridge(hostAnswering(() => Promise.resolve({ ok: answer })));
    expect(await bridge.confirm('?')).toBe(expected);
  });
});

describe('events from the native side', () => {
  it('fans one dispatch out to every listener of that name', () => {
    const host: BridgeHost = {};
    const bridge = createWebKitBridge(host);
    const seen: string[] = [];
    bridge.listen<{ type: string }>('tavro-event', (p) => seen.push(`a:${p.type}`));
    bridge.listen<{ type: string }>('tavro-event', (p) => seen.push(`b:${p.type}`));
    bridge.listen('tavro-answer', () => seen.push('answer'));
    host.__tavro!.dispatch('tavro-event', { type: 'token' });
    host.__tavro!.dispatch('tavro-unknown', {});
    expect(seen).toEqual(['a:token', 'b:token']);
  });

  it('stops delivering after unlisten, and only to that listener', () => {
    const host: BridgeHost = {};
    const bridge = createWebKitBridge(host);
    const seen: number[] = [];
    const handler = (n: number) => seen.push(n);
    const first = bridge.listen('tavro-job-finished', handler);
    bridge.listen('tavro-job-finished', handler);
    host.__tavro!.dispatch('tavro-job-finished', 1);
    first();
    first();
    host.__tavro!.dispatch('tavro-job-finished', 2);
    expect(seen).toEqual([1, 1, 2]);
  });

  it('shares one hub between bridges of one host', () => {
    const host: BridgeHost = {};
    const seen: unknown[] = [];
    createWebKitBridge(host).listen('x', (p) => seen.push(p));
    createWebKitBridge(host).listen('x', (p) => seen.push(p));
    host.__tavro!.dispatch('x', null);
    expect(seen).toEqual([null, null]);
  });

  it('delivers to the other listeners when one throws', () => {
    vi.useFakeTimers();
    try {
      const host: BridgeHost = {};
      const bridge = createWebKitBridge(host);
      const seen: unknown[] = [];
      bridge.listen('x', () => {
        throw new Error('kaputt');
      });
      bridge.listen('x', (p) => seen.push(p));
      host.__tavro!.dispatch('x', 7);
      expect(seen).toEqual([7]);
      // The error is not swallowed: it surfaces on its own turn.
      expect(() => vi.runAllTimers()).toThrow('kaputt');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('errorText', () => {
  it.each([
    ['text', 'text'],
    [new Error('fel'), 'fel'],
    [{ message: 'objekt' }, 'objekt'],
    [42, '42'],
  ])('%j gives %s', (reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});

describe('the stub bridge for logic tests', () => {
  it('answers from its handlers, records calls and plays events', async () => {
    const stub = createStubBridge({
      commands: {
        product_name: () => 'Tavro',
        rescan: () => {
          throw 'ingen rotmapp vald';
        },
      },
      confirm: true,
    });
    const events: unknown[] = [];
    const stop = stub.listen('tavro-event', (p) => events.push(p));
    await expect(stub.invoke('product_name')).resolves.toBe('Tavro');
    await expect(stub.invoke('rescan')).rejects.toBe('ingen rotmapp vald');
    await expect(stub.invoke('okänt')).rejects.toBe('okänt kommando: okänt');
    expect(await stub.confirm('?')).toBe(true);
    expect(await stub.pickFolder()).toBeNull();
    stub.emit('tavro-event', { type: 'watch' });
    stop();
    stub.emit('tavro-event', { type: 'watch' });
    expect(events).toEqual([{ type: 'watch' }]);
    expect(stub.invoked('rescan')).toEqual([{}]);
    expect(stub.calls.map((c) => c.kind)).toEqual(['invoke', 'invoke', 'invoke', 'confirm', 'pick_folder']);
  });
});
