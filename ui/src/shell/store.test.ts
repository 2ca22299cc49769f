import { describe, expect, test, vi } from 'vitest';
import { UiText } from '../text';
import { answer, coreBridge, deferred, manualClock, settle, snapshot, source } from './fixtures';
import { REFRESH_PAUSE_MAX_MS, ShellStore, welcomeShown, needModels, type KeyLike } from './store';
import type { AssistantMessage, Message, StateSnapshot } from '../types';

const SHORT = 'programmet har slut på resurser just nu: för många öppna filer (felkod 24); inget ändrades, försök igen om en stund';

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
  const clock = manualClock();
  const store = new ShellStore(bridge, { setTitle: (t) => titles.push(t), clock });
  await store.start();
  await settle();
  return { bridge, store, titles, listened, clock };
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
    ['no root', { root: null }, ['product_name', 'get_state', 'list_document_changes', 'folder_tree', 'check_update']],
    ['a root', {}, ['product_name', 'get_state', 'list_document_changes', 'folder_tree', 'rescan', 'check_update']],
    [
      'models not ready',
      { models_ready: false },
      ['product_name', 'get_state', 'list_document_changes', 'folder_tree', 'models_status', 'hardware_info', 'rescan'],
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
    const { store } = await started({}, { get_state: () => Promise.reject('databasen är låst') });
    expect(store.state.error).toBe('databasen är låst');
  });

  test('a tree that cannot be read at start leaves the page started, the tree to a later refresh', async () => {
    const tree = [{ rel: 'a', name: 'a', state: 'none', children: [] }];
    const { bridge, store } = await started({}, { folder_tree: () => Promise.reject(SHORT) });
    expect(store.state.appState?.root).toBe('/home/anna/Dokument');
    expect(bridge.invoked('rescan')).toHaveLength(1);
    expect(store.state.tree).toEqual([]);
    bridge.options.commands!.folder_tree = () => structuredClone(tree);
    bridge.emit('tavro-event', { type: 'scanned' });
    await settle();
    expect(store.state.tree).toEqual(tree);
  });

  // The welcome screen's error line shows only while the screen does: a first models
  // status that fails, or a later one once the models are ready, must not vanish.
  test.each<[string, Record<string, () => unknown>, 'error' | 'modelError']>([
    ['a failed first models status', { models_status: () => Promise.reject('kunde inte läsa modellerna') }, 'error'],
    ['a failed hardware query under the welcome screen', { hardware_info: () => Promise.reject('kunde inte läsa modellerna') }, 'modelError'],
  ])('%s shows in the area that is in view', async (_, commands, area) => {
    const { store } = await started({ root: null, models_ready: false }, commands);
    expect(store.state[area]).toBe('kunde inte läsa modellerna');
    expect(store.state[area === 'error' ? 'modelError' : 'error']).toBe('');
  });

  test('a models status that fails once the models are ready goes to the chat alert', async () => {
    const { bridge, store } = await started({ root: null });
    store.update({ modelsStatus: { models: [] } as never });
    bridge.options.commands!.models_status = () => Promise.reject('kunde inte läsa modellerna');
    await store.loadModels();
    expect(store.state.error).toBe('kunde inte läsa modellerna');
    expect(store.state.modelError).toBe('');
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

// get_state answers one held promise per call, in order, so a test decides when each
// refresh ends and with which snapshot.
function holdStates(bridge: ReturnType<typeof coreBridge>) {
  const held: ReturnType<typeof deferred<ReturnType<typeof snapshot>>>[] = [];
  bridge.options.commands!.get_state = () => {
    const next = deferred<ReturnType<typeof snapshot>>();
    held.push(next);
    return next.promise;
  };
  return held;
}

describe('refresh coalescing', () => {

  test('refreshes asked for while one runs merge into one that starts after it', async () => {
    const { bridge, store } = await started({ root: null });
    const held = holdStates(bridge);
    const before = bridge.invoked('get_state').length;
    for (let done = 0; done <= 30; done += 3) {
      bridge.emit('tavro-event', { type: 'index_progress', done, total: 30, current: 'a.txt' });
    }
    bridge.emit('tavro-event', { type: 'watch', state: 'active', message: '' });
    await settle();
    expect(bridge.invoked('get_state').length - before).toBe(1);
    held[0].resolve(snapshot({ root: '/första' }));
    await settle();
    expect(store.state.appState?.root).toBe('/första');
    // The merged one runs only now, after the first has ended.
    expect(bridge.invoked('get_state').length - before).toBe(2);
    held[1].resolve(snapshot({ root: '/andra' }));
    await settle();
    expect(store.state.appState?.root).toBe('/andra');
    expect(bridge.invoked('get_state').length - before).toBe(2);
    // With nothing running, the next request starts at once.
    bridge.emit('tavro-event', { type: 'index_progress', done: 33, total: 33, current: '' });
    await settle();
    expect(bridge.invoked('get_state').length - before).toBe(3);
  });

  test('a failed refresh does not stop the one waiting behind it', async () => {
    const { bridge, store } = await started({ root: null });
    const held = holdStates(bridge);
    const first = store.refreshState();
    const second = store.refreshState();
    const third = store.refreshState();
    held[0].reject('databasen är låst');
    await first;
    expect(store.state.error).toBe('databasen är låst');
    await settle();
    held[1].resolve(snapshot({ root: '/andra' }));
    await Promise.all([second, third]);
    expect(store.state.appState?.root).toBe('/andra');
    expect(held.length).toBe(2);
  });

  test("a user's change waits for a refresh that starts after it, and stops at its failure", async () => {
    const { bridge, store } = await started({ root: null });
    const held = holdStates(bridge);
    bridge.options.commands!.set_memory = () => null;
    void store.refreshState();
    await settle();
    const setting = store.setSwitch('set_memory', false);
    await settle();
    // The running refresh began before the change; the change's own waits behind it.
    expect(held.length).toBe(1);
    held[0].resolve(snapshot());
    await settle();
    expect(held.length).toBe(2);
    held[1].reject('databasen är låst');
    await setting;
    expect(store.state.error).toBe('databasen är låst');
  });
});

describe('a root change', () => {
  const row = (id: number, rel_path: string) => ({ id, rel_path, status: 'queued' });

  // Choosing a root while a refresh of the old one is in flight (as during a first
  // indexing, when one nearly always is): the page must not wait for that refresh, whose
  // answers were read, at least in part, before the change, nor show them.
  test('drops the refresh in flight, reads the new root whole at once, then rescans', async () => {
    const { bridge, store } = await started({}, { list_documents: () => [row(1, 'gammal.txt')] });
    const commands = bridge.options.commands!;
    const heldStates = holdStates(bridge);
    let root = '/gammal';
    commands.list_document_changes = ({ since }) =>
      root === '/gammal'
        ? { mark: 4, full: false, rows: [row(2, 'gammal-2.txt')], removed: [] }
        : { mark: 9, full: since === -1, rows: [row(7, 'ny.txt')], removed: [] };
    commands.choose_root = ({ path }) => {
      root = path as string;
      return null;
    };
    bridge.options.folder = '/ny';
    bridge.options.confirm = true;
    const marks = () => bridge.invoked('list_document_changes').map((a) => a.since);
    // An index_progress refresh of the old root is in flight when the user says yes.
    bridge.emit('tavro-event', { type: 'index_progress', done: 3, total: 9, current: 'gammal-2.txt' });
    await settle();
    expect(heldStates.length).toBe(1);
    const choosing = store.chooseRoot();
    await settle();
    // The new root's refresh went out at once, for the whole list.
    expect(heldStates.length).toBe(2);
    expect(marks().at(-1)).toBe(-1);
    heldStates[1].resolve(snapshot({ root: '/ny' }));
    await choosing;
    expect(invokedNames(bridge).at(-1)).toBe('rescan');
    expect(store.state.appState?.root).toBe('/ny');
    expect(store.state.docs.map((d) => d.rel_path)).toEqual(['ny.txt']);
    // The old refresh answers last: its snapshot, its rows and its mark are dropped.
    heldStates[0].resolve(snapshot({ root: '/gammal' }));
    await settle();
    expect(store.state.appState?.root).toBe('/ny');
    expect(store.state.docs.map((d) => d.rel_path)).toEqual(['ny.txt']);
    void store.refreshState();
    await settle();
    expect(marks().at(-1)).toBe(9);
  });
});

describe('the new root listed', () => {
  // From the change until the scan reports the new root listed, the page reads the list
  // without pausing: the user is waiting for it. After that, index progress pauses again.
  test('no refresh pauses until the listing has ended', async () => {
    const { bridge, store, clock } = await started();
    const held = holdStates(bridge);
    bridge.options.folder = '/ny';
    const choosing = store.chooseRoot();
    await settle();
    clock.advance(5000);
    held[0].resolve(snapshot({ root: '/ny' }));
    await choosing;
    const progress = (done: number) => bridge.emit('tavro-event', { type: 'index_progress', done, total: 9, current: '' });
    progress(0);
    await settle();
    expect(held.length).toBe(2);
    clock.advance(5000);
    held[1].resolve(snapshot({ root: '/ny' }));
    await settle();
    bridge.emit('tavro-event', { type: 'scanned', new: 9 });
    await settle();
    expect(held.length).toBe(3);
    expect(clock.sleeps).toEqual([]);
    clock.advance(500);
    held[2].resolve(snapshot({ root: '/ny' }));
    await settle();
    progress(3);
    await settle();
    expect(clock.sleeps).toEqual([500]);
    expect(held.length).toBe(3);
  });
});

describe('the document list by its changes', () => {
  const row = (id: number, rel_path: string, status = 'indexed') => ({ id, rel_path, status });

  test('the first refresh takes the whole list, later ones what changed since its mark', async () => {
    const answers = [
      { mark: 5, full: true, rows: [row(1, 'a.txt'), row(2, 'b.txt'), row(3, 'c.txt')], removed: [] },
      { mark: 8, full: false, rows: [row(4, 'B.txt'), row(2, 'b.txt', 'queued')], removed: [3] },
      { mark: 8, full: false, rows: [], removed: [] },
    ];
    const { bridge, store } = await started({ root: null }, { list_document_changes: () => answers.shift() });
    const first = store.state.docs;
    expect(first.map((d) => d.id)).toEqual([1, 2, 3]);
    await store.refreshState();
    expect(store.state.docs.map((d) => [d.id, d.status])).toEqual([
      [4, 'indexed'],
      [1, 'indexed'],
      [2, 'queued'],
    ]);
    expect(store.state.docs[1]).toBe(first[0]);
    const changed = store.state.docs;
    await store.refreshState();
    expect(store.state.docs).toBe(changed);
    expect(bridge.invoked('list_document_changes')).toEqual([{ since: -1 }, { since: 5 }, { since: 8 }]);
  });

  test('a failed refresh keeps the list and its mark, so the next one asks again', async () => {
    const answers: (() => unknown)[] = [
      () => ({ mark: 5, full: true, rows: [row(1, 'a.txt')], removed: [] }),
      () => {
        throw 'databasen är låst';
      },
      () => ({ mark: 9, full: false, rows: [row(2, 'b.txt')], removed: [1] }),
    ];
    const { bridge, store } = await started({ root: null }, { list_document_changes: () => answers.shift()!() });
    await store.refreshState();
    expect(store.state.error).toBe('databasen är låst');
    expect(store.state.docs.map((d) => d.id)).toEqual([1]);
    await store.refreshState();
    expect(store.state.docs.map((d) => d.id)).toEqual([2]);
    expect(bridge.invoked('list_document_changes')).toEqual([{ since: -1 }, { since: 5 }, { since: 5 }]);
  });

  // The page is idle at least as long as it was busy refreshing, and never longer than
  // REFRESH_PAUSE_MAX_MS, so what it shows stays within a couple of seconds.
  test.each<[string, number, number | null]>([
    ['a short refresh', 120, 120],
    ['a long one waits at most the longest pause', 5000, REFRESH_PAUSE_MAX_MS],
  ])('after %s the next starts only after a pause as long', async (_, took, pause) => {
    const { bridge, store, clock } = await started({ root: null });
    const held = holdStates(bridge);
    const first = store.refreshState();
    await settle();
    clock.advance(took);
    held[0].resolve(snapshot());
    await first;
    const second = store.refreshState();
    await settle();
    expect(clock.sleeps).toEqual([pause]);
    expect(held.length).toBe(1);
    clock.advance(pause! - 1);
    await settle();
    expect(held.length).toBe(1);
    clock.advance(1);
    await settle();
    expect(held.length).toBe(2);
    held[1].resolve(snapshot());
    await second;
    // Long after the last one ended, a refresh starts at once.
    clock.advance(10_000);
    void store.refreshState();
    await settle();
    expect(held.length).toBe(3);
    expect(clock.sleeps.length).toBe(1);
  });

  // A scan's listing has ended: its rows show as soon as the running refresh ends, not a
  // pause later. Index progress keeps the pause.
  test.each<[string, 'before' | 'during']>([
    ['asked for while a refresh runs', 'before'],
    ['asked for during the pause', 'during'],
  ])('scanned, %s, skips the pause', async (_, when) => {
    const { bridge, store, clock } = await started({ root: null });
    const held = holdStates(bridge);
    const first = store.refreshState();
    await settle();
    clock.advance(5000);
    const scanned = () => bridge.emit('tavro-event', { type: 'scanned', new: 18000 });
    bridge.emit('tavro-event', { type: 'index_progress', done: 3, total: 9, current: 'a.txt' });
    if (when === 'before') scanned();
    held[0].resolve(snapshot());
    await first;
    await settle();
    if (when === 'during') {
      expect(clock.sleeps).toEqual([REFRESH_PAUSE_MAX_MS]);
      expect(held.length).toBe(1);
      scanned();
      await settle();
    } else {
      expect(clock.sleeps).toEqual([]);
    }
    expect(held.length).toBe(2);
    clock.advance(300);
    held[1].resolve(snapshot());
    await settle();
    // The next progress waits out its pause again.
    bridge.emit('tavro-event', { type: 'index_progress', done: 6, total: 9, current: 'a.txt' });
    await settle();
    expect(held.length).toBe(2);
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

  // A question refused before anything of it was answered goes back into the composer,
  // unless the user has typed another meanwhile, which keeps it in the chat.
  test.each([
    ['an empty placeholder is dropped, the question put back', '', '', { Err: 'Indexet töms just nu' }, 'Indexet töms just nu', 0, 'q'],
    ['a new text in the composer keeps the question in the chat', '', 'ny', { Err: 'upptaget' }, 'upptaget', 1, 'ny'],
    ['a partly streamed one is kept', 'Del', '', { Err: 'modellen svarar inte' }, 'modellen svarar inte', 2, ''],
    ['an Err of null reads Okänt fel', '', '', { Err: null }, 'Okänt fel', 0, 'q'],
  ])('Err: %s', async (_, text, typed, payload, error, left, question) => {
    const { bridge, store } = await started();
    withMessages(store, [{ role: 'user', text: 'q' }, placeholder(text)]);
    store.update({ asking: true, question: typed });
    bridge.emit('tavro-answer', payload);
    expect(store.state).toMatchObject({ asking: false, error, question });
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

describe('folder rules from the sidebar', () => {
  const node = (state: string) => ({ rel: 'avtal', name: 'avtal', state, children: [] });
  const rules = { add_folder: () => null, exclude_folder: () => null, remove_folder: () => null };
  const after = (bridge: ReturnType<typeof coreBridge>, before: number) =>
    bridge.calls.slice(before).flatMap((c) => (c.kind === 'invoke' && c.cmd !== 'list_document_changes' && c.cmd !== 'folder_tree' ? [[c.cmd, c.args]] : []));

  test.each<[string, [string, Record<string, unknown>]]>([
    ['none', ['add_folder', { rel: 'avtal', recursive: true }]],
    ['inherited', ['exclude_folder', { rel: 'avtal' }]],
    ['included', ['remove_folder', { rel: 'avtal' }]],
    ['excluded', ['remove_folder', { rel: 'avtal' }]],
  ])('a %s folder: its rule change, then a refresh and a rescan', async (state, change) => {
    const { bridge, store } = await started({}, rules);
    const before = bridge.calls.length;
    await store.toggleFolder(node(state));
    expect(after(bridge, before)).toEqual([change, ['get_state', {}], ['rescan', {}]]);
  });

  test('a refused rule change shows its text and neither refreshes nor rescans', async () => {
    const { bridge, store } = await started({}, { ...rules, exclude_folder: () => Promise.reject('regeln kunde inte sparas') });
    const before = bridge.calls.length;
    await store.toggleFolder(node('inherited'));
    expect(after(bridge, before)).toEqual([['exclude_folder', { rel: 'avtal' }]]);
    expect(store.state.error).toBe('regeln kunde inte sparas');
  });

  test('forgetting a missing folder removes its rule, then refreshes and rescans', async () => {
    const { bridge, store } = await started({}, rules);
    const before = bridge.calls.length;
    await store.forgetFolder('gammalt/arkiv');
    expect(after(bridge, before)).toEqual([['remove_folder', { rel: 'gammalt/arkiv' }], ['get_state', {}], ['rescan', {}]]);
  });
});

// The core fails folder_tree when it ran short of files or memory while listing: that is
// no tree without the folders it could not list. The one on screen stays, the state and
// the list still refresh, the text shows, and the next refresh on its usual triggers
// reads the tree again.
describe('a tree the core could not list', () => {
  const deep = (depth: number, rel = 'djup'): { rel: string; name: string; state: string; children: unknown[] }[] =>
    depth === 0 ? [] : [{ rel, name: rel.split('/').pop()!, state: 'none', children: deep(depth - 1, `${rel}/a`) }];

  test.each<[string, (bridge: ReturnType<typeof coreBridge>) => void]>([
    ['a watch event', (bridge) => bridge.emit('tavro-event', { type: 'watch' })],
    ['index progress', (bridge) => bridge.emit('tavro-event', { type: 'index_progress', done: 3, total: 9, current: 'a.pdf' })],
    ['the end of a job', (bridge) => bridge.emit('tavro-job-finished', null)],
  ])('keeps the tree shown while the rest refreshes; %s reads it again', async (_, trigger) => {
    const docs = [{ id: 1, rel_path: 'a.pdf', status: 'indexed' }];
    const { bridge, store } = await started({}, { list_documents: () => structuredClone(docs), folder_tree: () => deep(6) });
    const shown = store.state.tree;
    bridge.options.commands!.folder_tree = () => Promise.reject(SHORT);
    bridge.options.commands!.list_documents = () => [{ ...docs[0], status: 'queued' }];
    bridge.options.commands!.get_state = () => snapshot({ watch_state: 'unavailable' });
    await store.refreshState();
    expect(store.state.tree).toBe(shown);
    expect(store.state.docs[0].status).toBe('queued');
    expect(store.state.appState?.watch_state).toBe('unavailable');
    expect(store.state.error).toBe(SHORT);

    bridge.options.commands!.folder_tree = () => deep(7);
    trigger(bridge);
    await settle();
    expect(store.state.tree).toEqual(deep(7));
    expect(store.state.error).toBe('');
  });

  test("is no reason to keep another root's tree", async () => {
    const { bridge, store } = await started({}, { folder_tree: () => deep(2) });
    bridge.options.commands!.folder_tree = () => Promise.reject(SHORT);
    bridge.options.commands!.get_state = () => snapshot({ root: '/home/anna/Arkiv' });
    await store.refreshState();
    expect(store.state.tree).toEqual([]);
    expect(store.state.error).toBe(SHORT);
  });
});

// A shortage's text tells of a moment the program was short of descriptors or memory; a
// refresh or an action begun after it was shown that succeeds shows the moment has passed.
// Every other text is a failure the user must read and stays.
describe('a shortage that has passed', () => {
  type Bridge = ReturnType<typeof coreBridge>;
  type Step = (store: ShellStore, bridge: Bridge, text: string) => Promise<unknown>;
  const failing = (bridge: Bridge, cmd: string, text: string) => {
    const before = bridge.options.commands![cmd];
    bridge.options.commands![cmd] = () => Promise.reject(text);
    return () => (bridge.options.commands![cmd] = before);
  };
  const once = (cmd: string, run: (store: ShellStore) => Promise<unknown>): Step => async (store, bridge, text) => {
    const restore = failing(bridge, cmd, text);
    await run(store);
    restore();
  };
  const cmds = { set_memory: () => null, get_status: () => ({}), clear_temp_files: () => [0, 0] };

  const cases: [string, Step, 'error' | 'statusError', Step][] = [
    ['a tree not listed, then a watch event', once('folder_tree', (s) => s.refreshState()), 'error', async (_, bridge) => {
      bridge.emit('tavro-event', { type: 'watch', state: 'active', message: '' });
      await settle();
    }],
    ['a tree not listed, then the status view opened and closed', once('folder_tree', (s) => s.refreshState()), 'error', async (store) => {
      await store.openStatus();
      store.closeStatus();
    }],
    ['a list not read, then a change of a switch', once('list_document_changes', (s) => s.refreshState()), 'error', (store) => store.setSwitch('set_memory', false)],
    ['a rescan refused, then index progress', once('rescan', (s) => s.startRescan()), 'error', async (_, bridge) => {
      bridge.emit('tavro-event', { type: 'index_progress', done: 3, total: 9, current: 'a.pdf' });
      await settle();
    }],
    ['a scan ended by it, then a scan ended well', async (_, bridge, text) => {
      bridge.emit('tavro-event', { type: 'scan_finished', error: text });
      await settle();
    }, 'error', async (_, bridge) => {
      bridge.emit('tavro-event', { type: 'scan_finished', error: null });
      await settle();
    }],
    ['a status report not made, then a refresh', once('get_status', (s) => s.openStatus()), 'statusError', (store) => store.refreshState()],
    ['a clear of temp refused, then a refresh', once('clear_temp_files', (s) => s.clearTemp()), 'statusError', (store) => store.refreshState()],
  ];

  test.each(cases)('%s: the shortage goes, another text stays', async (_, fail, area, pass) => {
    for (const [text, after] of [[SHORT, ''], ['databasen är låst', 'databasen är låst']]) {
      const { bridge, store } = await started({}, cmds);
      await fail(store, bridge, text);
      // Nothing the failure itself ran afterwards (a scan's own refresh) takes it away.
      expect(store.state[area]).toBe(text);
      await pass(store, bridge, text);
      expect(store.state[area]).toBe(after);
    }
  });

  test('a refresh begun before the shortage showed leaves it; the next one takes it away', async () => {
    const { bridge, store } = await started();
    const held = holdStates(bridge);
    const running = store.refreshState();
    await settle();
    failing(bridge, 'rescan', SHORT);
    await store.startRescan();
    held[0].resolve(snapshot());
    await running;
    expect(store.state.error).toBe(SHORT);
    const next = store.refreshState();
    await settle();
    held[1].resolve(snapshot());
    await next;
    expect(store.state.error).toBe('');
  });

  test('a refresh that fails again shows the shortage anew', async () => {
    const { bridge, store } = await started();
    failing(bridge, 'folder_tree', SHORT);
    await store.refreshState();
    await store.refreshState();
    expect(store.state.error).toBe(SHORT);
  });
});

test('a refresh that returns the same tree and list keeps them as they were', async () => {
  const docs = [{ id: 1, rel_path: 'a.pdf', status: 'indexed' }];
  const tree = [{ rel: 'a', name: 'a', state: 'none', children: [] }];
  const { bridge, store } = await started({}, { list_documents: () => structuredClone(docs), folder_tree: () => structuredClone(tree) });
  const [before, beforeTree] = [store.state.docs, store.state.tree];
  await store.refreshState();
  expect(store.state.docs).toBe(before);
  expect(store.state.tree).toBe(beforeTree);
  bridge.options.commands!.list_documents = () => [{ ...docs[0], status: 'queued' }];
  await store.refreshState();
  expect(store.state.docs).not.toBe(before);
  expect(store.state.docs[0].status).toBe('queued');
});

describe('the model files', () => {
  test('a started download stays busy until models_finished; a refused one ends at once', async () => {
    const { bridge, store } = await started({ models_ready: false }, { download_models: () => null });
    await store.startDownload();
    expect(store.state.modelBusy).toBe(true);
    bridge.emit('tavro-event', { type: 'models_finished', error: 'kontrollsumman stämmer inte' });
    await settle();
    expect(store.state.modelBusy).toBe(false);
    expect(store.state.modelError).toBe('kontrollsumman stämmer inte');
    bridge.options.commands!.download_models = () => Promise.reject('en likadan operation pågår redan');
    await store.startDownload();
    expect(store.state.modelBusy).toBe(false);
    expect(store.state.modelError).toBe('en likadan operation pågår redan');
  });

  test('import picks one GGUF file; choosing nothing does nothing', async () => {
    const { bridge, store } = await started({ models_ready: false }, { import_model: () => null });
    await store.importModel('qwen');
    expect(bridge.invoked('import_model')).toEqual([]);
    expect(store.state.modelBusy).toBe(false);
    bridge.options.file = '/home/anna/qwen.gguf';
    await store.importModel('qwen');
    expect(bridge.calls.filter((c) => c.kind === 'pick_file')[0]).toEqual({
      kind: 'pick_file',
      filters: [{ name: 'GGUF', extensions: ['gguf'] }],
    });
    expect(bridge.invoked('import_model')).toEqual([{ id: 'qwen', path: '/home/anna/qwen.gguf' }]);
    expect(store.state.modelBusy).toBe(true);
  });

  test('only web addresses are handed to the desktop', async () => {
    const { bridge, store } = await started();
    for (const url of ['https://example.org/licens', 'file:///etc/passwd', 'javascript:alert(1)']) store.openLink(url);
    expect(bridge.calls.filter((c) => c.kind === 'open_url')).toEqual([{ kind: 'open_url', url: 'https://example.org/licens' }]);
  });
});

describe('the settings', () => {
  const cmds = {
    save_settings: () => null,
    set_ocr: () => null,
    enable_vision: () => null,
    disable_vision: () => null,
    set_memory: () => null,
    clear_index: () => null,
    clear_history: () => null,
    clear_memory: () => null,
    restart_engine: () => null,
  };
  const names = (bridge: ReturnType<typeof coreBridge>, from: number) =>
    bridge.calls.slice(from).flatMap((c) => (c.kind === 'invoke' ? (['list_document_changes', 'folder_tree'].includes(c.cmd) ? [] : [c.cmd]) : [c.kind]));

  test('save sends an emptied field as null and the rest as they are, then closes and refreshes', async () => {
    const { bridge, store } = await started({}, cmds);
    store.openSettings();
    await settle();
    store.setDraft('models_dir', '');
    const from = bridge.calls.length;
    await store.saveSettings();
    expect(bridge.invoked('save_settings')).toEqual([{ settings: { llama_dir: '/opt/llama', models_dir: null, device: null } }]);
    expect(names(bridge, from)).toEqual(['save_settings', 'get_state']);
    expect(store.state.settingsOpen).toBe(false);
  });

  test('a refused save keeps the dialog open with the edits', async () => {
    const { store } = await started({}, { ...cmds, save_settings: () => Promise.reject('mappen finns inte') });
    store.openSettings();
    store.setDraft('device', 'Vulkan1');
    await store.saveSettings();
    expect(store.state.settingsOpen).toBe(true);
    expect(store.state.draft.device).toBe('Vulkan1');
    expect(store.state.error).toBe('mappen finns inte');
  });

  test.each<[string, (s: ShellStore) => Promise<void>, boolean | null, string[], boolean]>([
    ['OCR on rescans', (s) => s.setOcr(true), null, ['set_ocr', 'get_state', 'rescan'], true],
    ['OCR off does not', (s) => s.setOcr(false), null, ['set_ocr', 'get_state'], true],
    ['vision on starts the download only', (s) => s.toggleVision(true), null, ['enable_vision'], true],
    ['vision off refreshes and rescans', (s) => s.toggleVision(false), null, ['disable_vision', 'get_state', 'rescan'], true],
    ['memory refreshes', (s) => s.setSwitch('set_memory', false), null, ['set_memory', 'get_state'], true],
    ['restart refreshes', (s) => s.restartEngine(), null, ['restart_engine', 'get_state'], true],
    ['clearing the index, yes', (s) => s.clearIndex(), true, ['confirm', 'clear_index', 'get_state', 'rescan'], false],
    ['clearing the index, no', (s) => s.clearIndex(), false, ['confirm'], true],
    ['clearing the history, yes', (s) => s.clearHistory(), true, ['confirm', 'clear_history'], false],
    ['clearing the history, no', (s) => s.clearHistory(), false, ['confirm'], true],
    ['clearing the memory keeps the dialog open', (s) => s.clearMemory(), true, ['confirm', 'clear_memory', 'get_state'], true],
    ['clearing the memory, no', (s) => s.clearMemory(), false, ['confirm'], true],
  ])('%s', async (_, act, yes, expected, open) => {
    const { bridge, store } = await started({}, cmds);
    await store.startRescan();
    store.openSettings();
    await settle();
    store.update({ messages: [{ role: 'user', text: 'Fråga' }] });
    if (yes != null) bridge.options.confirm = yes;
    const from = bridge.calls.length;
    await act(store);
    expect(names(bridge, from)).toEqual(expected);
    expect(store.state.settingsOpen).toBe(open);
    expect(store.state.messages.length).toBe(expected.includes('clear_history') ? 0 : 1);
  });

  test('turning vision on keeps the switch busy until models_finished', async () => {
    const { bridge, store } = await started({}, cmds);
    await store.toggleVision(true);
    expect(store.state.visionBusy).toBe(true);
    bridge.emit('tavro-event', { type: 'model_progress', id: 'gemma-4-e4b-mmproj', phase: 'download', done: 42, total: 100 });
    expect(store.state.visionProgress).toBe('42 %');
    bridge.emit('tavro-event', { type: 'models_finished', error: null });
    await settle();
    expect(store.state.visionBusy).toBe(false);
  });

  test.each<[string, (s: ShellStore) => Promise<void>, string]>([
    ['clear_history', (s) => s.clearHistory(), 'clear_history'],
    ['clear_index', (s) => s.clearIndex(), 'clear_index'],
    ['set_ocr', (s) => s.setOcr(true), 'set_ocr'],
    ['disable_vision', (s) => s.toggleVision(false), 'disable_vision'],
    ['enable_vision', (s) => s.toggleVision(true), 'enable_vision'],
  ])('a refused %s changes nothing on the page and starts nothing after it', async (_, act, cmd) => {
    const { bridge, store } = await started({}, { ...cmds, [cmd]: () => Promise.reject('en likadan operation pågår redan') });
    store.openSettings();
    await settle();
    store.update({ messages: [{ role: 'user', text: 'Fråga' }] });
    bridge.options.confirm = true;
    const from = bridge.calls.length;
    await act(store);
    expect(names(bridge, from).filter((n) => n !== 'confirm')).toEqual([cmd]);
    expect(store.state.settingsOpen).toBe(true);
    expect(store.state.messages.length).toBe(1);
    expect(store.state.visionBusy).toBe(false);
    expect(store.state.error).toBe('en likadan operation pågår redan');
  });
});

describe('the status view', () => {
  test('the first opening waits for the report; a later one keeps the old report while loading', async () => {
    const gate = deferred<unknown>();
    const { store } = await started({}, { get_status: () => gate.promise });
    void store.openStatus();
    expect([store.state.statusOpen, store.state.loading, store.state.report]).toEqual([true, true, null]);
    gate.resolve({ version: '0.3.0' });
    await settle();
    const first = store.state.report;
    expect(first).toEqual({ version: '0.3.0' });
    store.closeStatus();
    void store.openStatus();
    expect(store.state.report).toBe(first);
  });

  test('a watch event reloads the open view, and only the open one', async () => {
    const { bridge, store } = await started();
    const watch = { type: 'watch', state: 'unavailable', message: 'rotmappen kan inte läsas' };
    bridge.emit('tavro-event', watch);
    await settle();
    expect(bridge.invoked('get_status')).toHaveLength(0);
    await store.openStatus();
    bridge.emit('tavro-event', watch);
    await settle();
    expect(bridge.invoked('get_status')).toHaveLength(2);
    store.closeStatus();
    bridge.emit('tavro-event', { ...watch, state: 'active', message: '' });
    await settle();
    expect(bridge.invoked('get_status')).toHaveLength(2);
  });

  test('a copy shows the tick for 2.5 s; a second copy restarts the time', async () => {
    vi.useFakeTimers();
    try {
      const copied: string[] = [];
      const bridge = coreBridge({}, { status_text: () => 'Tavro 0.3.0\n' });
      const store = new ShellStore(bridge, { writeClipboard: async (t) => void copied.push(t) });
      await store.copyStatus();
      expect([store.state.copied, copied]).toEqual([true, ['Tavro 0.3.0\n']]);
      await vi.advanceTimersByTimeAsync(2000);
      await store.copyStatus();
      await vi.advanceTimersByTimeAsync(2000);
      expect(store.state.copied).toBe(true);
      await vi.advanceTimersByTimeAsync(500);
      expect(store.state.copied).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  test('a refused clipboard shows in the view, not the chat', async () => {
    const bridge = coreBridge({}, { status_text: () => 'x' });
    const store = new ShellStore(bridge, { writeClipboard: () => Promise.reject(new Error('NotAllowedError')) });
    await store.copyStatus();
    expect([store.state.copied, store.state.statusError, store.state.error]).toEqual([false, 'NotAllowedError', '']);
  });

  test.each<[[number, number], string]>([
    [[0, 0], 'Det fanns inget att rensa.'],
    [[1, 2048], 'Rensade 1 fil (2 kB).'],
  ])('clearing %j notes %s and reloads', async (result, note) => {
    const { bridge, store } = await started({}, { clear_temp_files: () => result, get_status: () => ({}) });
    await store.clearTemp();
    expect(store.state.note).toBe(note);
    expect(bridge.invoked('get_status')).toHaveLength(1);
  });
});

describe('the update dialog', () => {
  const offer = { version: '0.4.0', current: '0.3.0', notes: null };

  test('installing: busy with fresh progress, a failure shows its text, a retry clears it', async () => {
    const first = deferred<null>();
    const replies = [() => first.promise, () => Promise.reject('Ingen uppdatering väntar.')];
    const { bridge, store } = await started({}, { check_update: () => offer, install_update: () => replies.shift()!() });
    bridge.emit('tavro-update-progress', { downloaded: 9, total: 10 });
    store.update({ updateError: 'gammalt fel' });

    const install = store.installUpdate();
    expect(store.state).toMatchObject({ updateBusy: true, updateError: '', updateProgress: null });
    // A second press while the first runs invokes nothing.
    await store.installUpdate();
    expect(bridge.invoked('install_update')).toHaveLength(1);
    for (const p of [{ downloaded: 4096, total: null }, { downloaded: 8192, total: 16384 }]) {
      bridge.emit('tavro-update-progress', p);
      expect(store.state.updateProgress).toEqual(p);
    }
    first.reject('paketets signatur kunde inte bekräftas');
    await install;
    expect(store.state).toMatchObject({
      updateInfo: offer,
      updateBusy: false,
      updateError: 'paketets signatur kunde inte bekräftas',
      error: '',
    });

    await store.installUpdate();
    expect(store.state).toMatchObject({ updateBusy: false, updateError: 'Ingen uppdatering väntar.' });
    expect(bridge.invoked('install_update')).toEqual([{}, {}]);
  });

  test('later closes the dialog and invokes nothing', async () => {
    const { bridge, store } = await started({}, { check_update: () => offer });
    const before = bridge.calls.length;
    store.laterUpdate();
    expect(store.state.updateInfo).toBeNull();
    expect(bridge.calls).toHaveLength(before);
  });
});
