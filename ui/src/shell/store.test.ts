import { describe, expect, test } from 'vitest';
import { UiText } from '../text';
import { answer, coreBridge, deferred, settle, snapshot, source } from './fixtures';
import { ShellStore, welcomeShown, needModels, type KeyLike } from './store';
import type { AssistantMessage, Message, StateSnapshot } from './types';

function invokedNames(bridge: ReturnType<typeof coreBridge>): string[] {
  return bridge.calls.flatMap((c) => (c.kind === 'invoke' ? [c.cmd] : []));
}

async function started(state: Partial<StateSnapshot> = {}, commands = {}) {
  const bridge = coreBridge(state, commands);
  const titles: string[] = [];
  const listened: string[] = [];
  const listen = bridge.listen.bind(bridge);
  bridge.listen = ((name: string, handler: (p: unknown) => void) => {
    listened.push(name);
    return listen(name, handler);
  }) as typeof bridge.listen;
  const store = new ShellStore(bridge, { setTitle: (t) => titles.push(t) });
  await store.start();
  await settle();
  return { bridge, store, titles, listened };
}

const placeholder = (text = ''): AssistantMessage => ({
  role: 'assistant',
  text,
  streaming: true,
  sources: [],
  validLabels: [],
  invalid: [],
  unsupportedQuotes: [],
});

function withMessages(store: ShellStore, messages: Message[]) {
  store.update({ messages });
}

describe('start', () => {
  test.each<[string, Partial<StateSnapshot>, string[]]>([
    ['no root', { root: null }, ['product_name', 'get_state', 'list_documents', 'folder_tree', 'check_update']],
    ['a root', {}, ['product_name', 'get_state', 'list_documents', 'folder_tree', 'rescan', 'check_update']],
    [
      'models not ready',
      { models_ready: false },
      ['product_name', 'get_state', 'list_documents', 'folder_tree', 'models_status', 'hardware_info', 'rescan'],
    ],
  ])('with %s invokes the start sequence in order', async (_, state, expected) => {
    const { bridge, store, titles, listened } = await started(state);
    expect(invokedNames(bridge)).toEqual(expected);
    expect(titles).toEqual(['Tavro']);
    expect(listened).toEqual(['tavro-event', 'tavro-answer', 'tavro-job-finished', 'tavro-update-progress']);
    expect(welcomeShown(store.state)).toBe(state.models_ready === false);
    expect(store.state.error).toBe('');
  });

  test('an update offer opens the dialog; a null or failed check is ignored', async () => {
    const offer = { version: '0.4.0' };
    expect((await started({}, { check_update: () => offer })).store.state.updateInfo).toEqual(offer);
    for (const check of [() => null, () => Promise.reject('ingen anslutning')]) {
      const { store } = await started({}, { check_update: check });
      expect(store.state.updateInfo).toBeNull();
      expect(store.state.error).toBe('');
    }
  });

  test('a failed refresh shows its text in the chat alert', async () => {
    const { store } = await started({}, { folder_tree: () => Promise.reject('databasen är låst') });
    expect(store.state.error).toBe('databasen är låst');
  });

  test('need-models holds only without a ready model set and a path', () => {
    const store = new ShellStore(coreBridge());
    const cases: [Partial<StateSnapshot>, boolean][] = [
      [{ models_ready: true, settings: { llama_dir: null, models_dir: null, device: null } }, false],
      [{ models_ready: false }, false],
      [{ models_ready: false, settings: { llama_dir: '/x', models_dir: null, device: null } }, true],
      [{ models_ready: false, settings: { llama_dir: '', models_dir: '/y', device: null } }, true],
    ];
    for (const [state, expected] of cases) {
      store.update({ appState: snapshot(state) });
      expect(needModels(store.state)).toBe(expected);
    }
  });
});

describe('reactions to tavro-event', () => {
  test('index_progress refreshes on every third event, 0 included', async () => {
    const { bridge, store } = await started({ root: null });
    const refreshes: number[] = [];
    for (let done = 0; done <= 6; done++) {
      const before = bridge.invoked('get_state').length;
      bridge.emit('tavro-event', { type: 'index_progress', done, total: 6, current: 'a.pdf' });
      await settle();
      if (bridge.invoked('get_state').length > before) refreshes.push(done);
      expect(store.state.progress).toMatchObject({ done });
    }
    expect(refreshes).toEqual([0, 3, 6]);
  });

  test.each([
    ['engine', { type: 'engine', message: 'Startar modellen…' }, { engineMsg: 'Startar modellen…' }, false],
    ['scanned', { type: 'scanned', new: 1 }, { scanning: true }, true],
    ['index_done', { type: 'index_done', indexed: 3 }, { progress: null }, false],
    ['watch', { type: 'watch', state: 'active', message: '' }, {}, true],
    ['an unknown type', { type: 'surprise' }, {}, false],
  ])('%s', async (_, event, expected, refreshes) => {
    const { bridge, store } = await started({ root: null });
    store.update({ progress: { type: 'index_progress', done: 1, total: 2, current: '' } });
    const before = bridge.calls.length;
    bridge.emit('tavro-event', event);
    await settle();
    expect(store.state).toMatchObject(expected);
    expect(invokedNames(bridge).slice(before).includes('get_state')).toBe(refreshes);
  });

  test('model_progress keeps each model and the vision projector percentage', async () => {
    const { bridge, store } = await started();
    const progress = (id: string, done: number, total: number) =>
      bridge.emit('tavro-event', { type: 'model_progress', id, phase: 'download', done, total });
    progress('gemma-4-e4b-mmproj', 0, 0);
    expect(store.state.visionProgress).toBe('');
    progress('gemma-4-e4b-mmproj', 1, 3);
    progress('embed', 5, 10);
    expect(store.state.visionProgress).toBe('33 %');
    expect(Object.keys(store.state.modelProgress).sort()).toEqual(['embed', 'gemma-4-e4b-mmproj']);
  });

  // vision busy before, models ready and root after, vision after → rescan
  test.each([
    [false, true, true, false, true],
    [false, false, true, false, false],
    [false, true, false, false, false],
    [true, true, true, false, false],
    [true, true, true, true, true],
  ])('models_finished (vision busy %s, ready %s, root %s, vision %s) rescans: %s', async (busy, ready, root, vision, rescans) => {
    const { bridge, store } = await started({ root: null });
    store.update({ visionBusy: busy, modelBusy: true, modelProgress: { x: {} as never } });
    const after = snapshot({ models_ready: ready, root: root ? '/r' : null, vision });
    bridge.options.commands!.get_state = () => after;
    bridge.emit('tavro-event', { type: 'models_finished', error: busy ? null : 'nedladdningen avbröts' });
    await settle();
    expect(store.state).toMatchObject({ visionBusy: false, modelBusy: false, modelProgress: {} });
    expect(store.state.modelError).toBe(busy ? '' : 'nedladdningen avbröts');
    expect(bridge.invoked('models_status').length).toBeGreaterThan(0);
    expect(bridge.invoked('rescan').length).toBe(rescans ? 1 : 0);
  });

  test.each([
    ['scan_finished with an error', 'tavro-event', { type: 'scan_finished', error: 'mappen saknas' }, 'mappen saknas'],
    ['scan_finished without', 'tavro-event', { type: 'scan_finished', error: null }, 'kvar'],
    ['tavro-job-finished with a text', 'tavro-job-finished', 'mappen saknas', 'mappen saknas'],
    ['tavro-job-finished null', 'tavro-job-finished', null, 'kvar'],
  ])('%s ends the scan and checks the answers', async (_, name, payload, error) => {
    const { bridge, store } = await started({ root: null });
    const stale: AssistantMessage = { ...placeholder('a'), streaming: false, messageId: 3 };
    const abstained: AssistantMessage = { ...stale, messageId: 4, abstained: true };
    const streaming: AssistantMessage = { ...placeholder('b'), messageId: 5 };
    withMessages(store, [{ role: 'user', text: 'q' }, stale, abstained, streaming]);
    store.update({ scanning: true, engineMsg: 'x', error: 'kvar', progress: { type: 'index_progress', done: 1, total: 1, current: '' } });
    bridge.options.commands!.answer_is_stale = ({ messageId }) => messageId === 3;
    bridge.emit(name, payload);
    await settle();
    expect(store.state).toMatchObject({ scanning: false, progress: null, engineMsg: '', error });
    expect(bridge.invoked('answer_is_stale')).toEqual([{ messageId: 3 }]);
    expect((store.state.messages[1] as AssistantMessage).stale).toBe(true);
  });

  test('a failed stale check leaves the message as it was', async () => {
    const { bridge, store } = await started({ root: null }, { answer_is_stale: () => Promise.reject('fel') });
    const m: AssistantMessage = { ...placeholder('a'), streaming: false, messageId: 3 };
    withMessages(store, [m]);
    await store.staleCheck();
    expect(store.state.messages[0]).toBe(m);
    expect(store.state.error).toBe('');
    expect(bridge.invoked('answer_is_stale')).toHaveLength(1);
  });

  test('a token goes onto a streaming last message only', async () => {
    const { bridge, store } = await started();
    withMessages(store, [{ role: 'user', text: 'q' }, placeholder('Hej')]);
    bridge.emit('tavro-event', { type: 'token', text: ' där' });
    expect(store.state.messages[1].text).toBe('Hej där');
    const finished = { ...placeholder('Klart'), streaming: false };
    withMessages(store, [finished]);
    bridge.emit('tavro-event', { type: 'token', text: ' sent' });
    expect(store.state.messages[0]).toBe(finished);
  });

  test('a token arriving while a refresh is in flight is kept', async () => {
    const held = deferred<StateSnapshot>();
    const { bridge, store } = await started({ root: null });
    withMessages(store, [placeholder('Hej')]);
    bridge.options.commands!.get_state = () => held.promise;
    const refresh = store.refreshState();
    bridge.emit('tavro-event', { type: 'token', text: ' igen' });
    held.resolve(snapshot());
    await refresh;
    expect(store.state.messages[0].text).toBe('Hej igen');
    expect(store.state.appState?.root).toBe('/home/anna/Dokument');
  });
});

describe('tavro-answer', () => {
  test('Ok fills the last message and ends its streaming', async () => {
    const { bridge, store } = await started();
    withMessages(store, [{ role: 'user', text: 'q' }, placeholder('Svar')]);
    store.update({ asking: true });
    const refreshes = bridge.invoked('get_state').length;
    bridge.emit('tavro-answer', {
      Ok: answer({ invalid_labels: ['S9'], unsupported_quotes: ['”x”'], cancelled: true, message_id: 42 }),
    });
    await settle();
    expect(store.state.asking).toBe(false);
    expect(store.state.messages[1]).toMatchObject({
      text: 'Svaret [S1].',
      streaming: false,
      validLabels: ['S1'],
      invalid: ['S9'],
      unsupportedQuotes: ['”x”'],
      cancelled: true,
      abstained: false,
      messageId: 42,
    });
    expect(bridge.invoked('get_state').length).toBe(refreshes + 1);
  });

  test.each([
    ['an empty placeholder is dropped', '', { Err: 'modellen svarar inte' }, 'modellen svarar inte', 1],
    ['a partly streamed one is kept', 'Del', { Err: 'modellen svarar inte' }, 'modellen svarar inte', 2],
    ['an Err of null reads Okänt fel', '', { Err: null }, 'Okänt fel', 1],
  ])('Err: %s', async (_, text, payload, error, left) => {
    const { bridge, store } = await started();
    withMessages(store, [{ role: 'user', text: 'q' }, placeholder(text)]);
    store.update({ asking: true });
    bridge.emit('tavro-answer', payload);
    expect(store.state).toMatchObject({ asking: false, error });
    expect(store.state.messages).toHaveLength(left);
    if (left === 2) expect(store.state.messages[1]).toMatchObject({ text: 'Del', streaming: false });
  });

  test('with no message the result is dropped', async () => {
    const { bridge, store } = await started();
    store.update({ asking: true });
    bridge.emit('tavro-answer', { Ok: answer() });
    expect(store.state.messages).toEqual([]);
    expect(store.state.asking).toBe(false);
  });
});

describe('keys', () => {
  const key = (k: string, mods: Partial<KeyLike> = {}) => {
    const e = { key: k, ctrlKey: false, metaKey: false, altKey: false, prevented: false, preventDefault() {} };
    Object.assign(e, mods);
    e.preventDefault = () => {
      e.prevented = true;
    };
    return e;
  };

  test.each([
    ['Ctrl+K', key('k', { ctrlKey: true }), true, { paletteOpen: true }],
    ['Meta+K', key('K', { metaKey: true }), true, { paletteOpen: true }],
    ['Ctrl+Alt+K', key('k', { ctrlKey: true, altKey: true }), false, { paletteOpen: false }],
    ['plain K', key('k'), false, { paletteOpen: false }],
    ['Ctrl+,', key(',', { ctrlKey: true }), true, { settingsOpen: true }],
    ['Ctrl+X', key('x', { ctrlKey: true }), false, {}],
  ])('%s', async (_, e, prevented, expected) => {
    const { store } = await started();
    store.onKey(e);
    expect(e.prevented).toBe(prevented);
    expect(store.state).toMatchObject(expected);
  });

  test('Ctrl+, fills the draft from the settings and closes again', async () => {
    const { bridge, store } = await started({ settings: { llama_dir: '/opt/llama', models_dir: null, device: null } });
    store.onKey(key(',', { ctrlKey: true }));
    expect(store.state.draft).toEqual({ llama_dir: '/opt/llama', models_dir: '', device: '' });
    await settle();
    expect(bridge.invoked('hardware_info').length).toBeGreaterThan(0);
    store.onKey(key(',', { metaKey: true }));
    expect(store.state.settingsOpen).toBe(false);
  });

  const conversation = (): Message[] => [{ role: 'user', text: 'q' }, { ...placeholder('a'), streaming: false }];
  test.each([
    ['when idle', {}, undefined, true],
    ['while asking', { asking: true }, undefined, false],
    ['with the palette open', { paletteOpen: true }, undefined, false],
    ['with the settings open', { settingsOpen: true }, undefined, false],
    ['when the core refuses', {}, () => Promise.reject('en likadan operation pågår redan'), false],
  ])('Ctrl+N %s', async (_, flags, refuse, empties) => {
    const { bridge, store } = await started({}, refuse ? { new_conversation: refuse } : {});
    withMessages(store, conversation());
    store.update({ ...flags, source: { label: 'S1', detail: null, missing: true } });
    const e = key('n', { ctrlKey: true });
    store.onKey(e);
    await settle();
    expect(e.prevented).toBe(true);
    expect(store.state.messages).toHaveLength(empties ? 0 : 2);
    expect(store.state.source === null).toBe(empties);
    const asked = !('asking' in flags || 'paletteOpen' in flags || 'settingsOpen' in flags);
    expect(bridge.invoked('new_conversation')).toHaveLength(asked ? 1 : 0);
    if (refuse) expect(store.state.error).toBe('en likadan operation pågår redan');
  });
});

describe('sending', () => {
  test('sends the trimmed question with the history, then waits for the answer', async () => {
    const { bridge, store } = await started();
    const messages: Message[] = [
      { role: 'user', text: 'första' },
      { ...placeholder('svar ett'), streaming: false },
      { role: 'user', text: 'andra' },
      { ...placeholder('jag vet inte'), streaming: false, abstained: true },
      { role: 'user', text: 'tredje' },
      { ...placeholder('avbrutet svar'), streaming: false, cancelled: true },
    ];
    withMessages(store, messages);
    store.update({ question: '  fjärde  \n', error: 'gammalt fel' });
    await store.submit();
    expect(bridge.invoked('ask')).toEqual([
      {
        question: 'fjärde',
        history: [
          { role: 'user', content: 'första' },
          { role: 'assistant', content: 'svar ett' },
          { role: 'user', content: 'andra' },
          { role: 'user', content: 'tredje' },
          { role: 'assistant', content: 'avbrutet svar' },
        ],
      },
    ]);
    expect(store.state).toMatchObject({ question: '', asking: true, error: '' });
    expect(store.state.messages.slice(-2)).toEqual([{ role: 'user', text: 'fjärde' }, placeholder()]);
  });

  test.each([
    ['only spaces', { question: '   ' }, ''],
    ['while asking', { question: 'q', asking: true }, ''],
    ['without a root', { question: 'q', appState: snapshot({ root: null }) }, UiText.needRootFirst],
  ])('nothing is sent: %s', async (_, patch, error) => {
    const { bridge, store } = await started();
    store.update(patch);
    await store.submit();
    expect(bridge.invoked('ask')).toEqual([]);
    expect(store.state.messages).toEqual([]);
    expect(store.state.error).toBe(error);
  });

  test('a failed ask removes the placeholder and shows the text', async () => {
    const { store } = await started({}, { ask: () => Promise.reject('en likadan operation pågår redan') });
    store.update({ question: 'q' });
    await store.submit();
    expect(store.state.messages).toEqual([{ role: 'user', text: 'q' }]);
    expect(store.state).toMatchObject({ asking: false, error: 'en likadan operation pågår redan' });
  });
});

describe('the source panel', () => {
  const detail = (chunk_id: number) => ({ ...source('S1'), chunk_id, text: 't', version: 'v', document_status: 'indexed' });
  const answered = (): AssistantMessage => ({
    ...placeholder('a'),
    streaming: false,
    sources: [source('S1'), source('S2')],
    validLabels: ['S1', 'S2'],
  });

  test('keeps the old selection until the new detail arrives', async () => {
    const held = deferred<unknown>();
    const { bridge, store } = await started({}, { source_detail: ({ chunkId }: Record<string, unknown>) => (chunkId === 101 ? detail(101) : held.promise) });
    const m = answered();
    await store.openSource(m, 'S1');
    expect(store.state.source).toMatchObject({ label: 'S1', detail: { chunk_id: 101 }, meta: { label: 'S1' } });
    const second = store.openSource(m, 'S2');
    expect(store.state.source?.label).toBe('S1');
    held.resolve(detail(102));
    await second;
    expect(store.state.source).toMatchObject({ label: 'S2', detail: { chunk_id: 102 } });
    expect(bridge.invoked('source_detail')).toEqual([{ chunkId: 101 }, { chunkId: 102 }]);
  });

  test.each([
    ['an unknown label opens at once without asking', 'S9', () => detail(1), { label: 'S9', detail: null, missing: true }, 0],
    ['a chunk that is gone', 'S1', () => null, { label: 'S1', detail: null }, 1],
    ['a failed detail changes nothing', 'S1', () => Promise.reject('fel'), null, 1],
  ])('%s', async (_, label, reply, expected, asked) => {
    const { bridge, store } = await started({}, { source_detail: reply });
    await store.openSource(answered(), label);
    if (expected) expect(store.state.source).toMatchObject(expected);
    else expect(store.state.source).toBeNull();
    expect(bridge.invoked('source_detail')).toHaveLength(asked);
    expect(store.state.error).toBe('');
  });

  test('a refused original goes to the chat alert', async () => {
    const { bridge, store } = await started({}, { open_original: () => Promise.reject('filen finns inte längre') });
    await store.openOriginal('avtal/a.pdf');
    expect(bridge.invoked('open_original')).toEqual([{ relPath: 'avtal/a.pdf' }]);
    expect(store.state.error).toBe('filen finns inte längre');
  });
});

describe("a user's action of several steps", () => {
  test('stops at the first failure and shows it in its area', async () => {
    const { store } = await started();
    const ran: string[] = [];
    const ok = await store.runSteps(
      [
        async () => ran.push('a'),
        async () => Promise.reject('regeln kunde inte sparas'),
        async () => ran.push('c'),
      ],
      'modelError',
    );
    expect(ok).toBe(false);
    expect(ran).toEqual(['a']);
    expect(store.state.modelError).toBe('regeln kunde inte sparas');
    expect(store.state.error).toBe('');
  });

  test.each([
    ['a first root', { root: null }, [], true, '/ny', ['choose_root', 'get_state', 'rescan']],
    ['a change answered yes', {}, [{ id: 1 }], true, '/ny', ['choose_root', 'get_state', 'rescan']],
    ['a change answered no', {}, [{ id: 1 }], false, '/ny', []],
    ['no folder chosen', { root: null }, [], true, null, []],
  ])('choosing the root: %s', async (_, state, docs, yes, folder, expected) => {
    const { bridge, store } = await started(state, { list_documents: () => docs });
    bridge.options.confirm = yes;
    bridge.options.folder = folder;
    const commands = bridge.options.commands!;
    commands.choose_root = ({ path }) => {
      commands.get_state = () => snapshot({ root: path as string });
      return null;
    };
    const before = bridge.calls.length;
    await store.chooseRoot();
    const names = bridge.calls
      .slice(before)
      .flatMap((c) => (c.kind === 'invoke' && ['choose_root', 'get_state', 'rescan'].includes(c.cmd) ? [c.cmd] : []));
    expect(names).toEqual(expected);
    const confirmed = bridge.calls.some((c) => c.kind === 'confirm');
    expect(confirmed).toBe(docs.length > 0);
  });

  test('a refused root change neither refreshes nor rescans', async () => {
    const { bridge, store } = await started({ root: null }, { choose_root: () => Promise.reject('mappen finns inte') });
    bridge.options.folder = '/borta';
    const before = bridge.calls.length;
    await store.chooseRoot();
    expect(bridge.calls.slice(before).map((c) => (c.kind === 'invoke' ? c.cmd : c.kind))).toEqual([
      'pick_folder',
      'choose_root',
    ]);
    expect(store.state.error).toBe('mappen finns inte');
  });
});
