// The sidebar and its splitter in headless Chromium through the stub host: the root, the
// watch line, the scan's progress, the folder tree and its rule changes, the missing
// folders, the document list with its badges, and the width by drag, keys and resize.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { coreReplies } from './fixtures.mjs';
import { accessibilityViolations, dispatch, invoked, nextFrame, setReply } from './harness.mjs';
import { NO_DIST, pageSession } from './session.mjs';

const ok = (value) => ({ ok: value });

const TREE = [
  {
    rel: 'avtal',
    name: 'avtal',
    state: 'included',
    children: [
      { rel: 'avtal/2023', name: '2023', state: 'inherited', children: [] },
      { rel: 'avtal/utkast', name: 'utkast', state: 'excluded', children: [] },
    ],
  },
  { rel: 'bilder', name: 'bilder', state: 'none', children: [] },
];

const DOCS = [
  { id: 1, rel_path: 'avtal/hyresavtal.pdf', title: 'Hyresavtal', status: 'indexed', availability: 'available', chunks: 12, error: null },
  { id: 2, rel_path: 'avtal/2023/bilaga.docx', title: '', status: 'queued', availability: 'available', chunks: 3, error: null },
  { id: 3, rel_path: 'bilder/karta.png', title: 'Karta', status: 'queued', availability: 'available', chunks: 0, error: null },
  { id: 4, rel_path: 'anteckningar.md', title: 'Anteckningar', status: 'error', availability: 'available', chunks: 0, error: 'filen är skadad' },
  { id: 5, rel_path: 'gammal.pdf', title: 'Gammal', status: 'indexed', availability: 'unavailable', chunks: 2, error: null },
  { id: 6, rel_path: 'data.bin', title: 'data.bin', status: 'unsupported', availability: 'available', chunks: 0, error: null },
];

function library(state = {}, commands = {}) {
  return coreReplies(
    { missing_folders: ['arkiv/2019'], watch_message: 'inotify-gränsen nådd', watch_state: 'error', ...state },
    {
      list_documents: ok(DOCS),
      folder_tree: ok(TREE),
      add_folder: ok(null),
      exclude_folder: ok(null),
      remove_folder: ok(null),
      ...commands,
    },
  );
}

describe('the sidebar', { skip: NO_DIST }, () => {
  const session = pageSession();

  const withPage = session.withPage;

  const sidebar = (page) => page.locator('.sidebar');
  const rowTexts = (page) =>
    page.locator('.doc-row').evaluateAll((rows) => rows.map((r) => [r.querySelector('.doc-title').textContent, r.querySelector('.badge').textContent, r.querySelector('.badge').className, r.title]));

  for (const scheme of ['light', 'dark']) {
    test(`a library with folders and documents in the ${scheme} theme`, async () => {
      await withPage({ scheme, replies: library({ root: '/home/anna/Dokument/Projekt/', root_available: false }) }, async (page) => {
        await page.locator('.doc-row').first().waitFor();
        assert.equal(await page.locator('.root-name').textContent(), 'Projekt');
        assert.equal(await page.locator('.root-path').getAttribute('title'), '/home/anna/Dokument/Projekt/');
        assert.match(await page.locator('.root-missing').textContent(), /^Mappen går inte att läsa/);
        assert.equal(await page.getByRole('button', { name: 'Byt mapp…' }).count(), 1);
        assert.equal(await page.locator('.watch-line').textContent(), 'Bevakning: fel – inotify-gränsen nådd');
        assert.equal(await page.locator('.watch-line .dot').getAttribute('class'), 'dot dot-red');
        assert.equal(await page.locator('.doc-count').textContent(), '6');
        assert.deepEqual(await rowTexts(page), [
          ['Hyresavtal', 'Klar', 'badge badge-green', 'avtal/hyresavtal.pdf'],
          ['avtal/2023/bilaga.docx', 'Uppdateras', 'badge badge-yellow', 'avtal/2023/bilaga.docx'],
          ['Karta', 'Köad', 'badge badge-yellow', 'bilder/karta.png'],
          ['Anteckningar', 'Fel', 'badge badge-red', 'filen är skadad'],
          ['Gammal', 'Otillgänglig', 'badge badge-red', 'gammal.pdf'],
          ['data.bin', 'Stöds inte', 'badge', 'data.bin'],
        ]);
        const tags = await page.locator('.folder-row').evaluateAll((rows) =>
          rows.map((r) => [r.querySelector('.folder-name').textContent, r.querySelector('.folder-tag')?.textContent ?? null]),
        );
        assert.deepEqual(tags, [
          ['avtal', 'tillagd'],
          ['2023', 'ingår'],
          ['utkast', 'undantagen'],
          ['bilder', null],
        ]);
        assert.equal(
          await page.locator('.folder-excluded .folder-name').evaluate((e) => getComputedStyle(e).textDecorationLine),
          'line-through',
        );
        assert.equal(await page.locator('.missing-folder').textContent(), 'arkiv/2019 – saknasGlöm');
        await session.shot(page, `sidebar-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);
      });
    });
  }

  test('without a root: no subfolders, a folder to choose, no rescan', async () => {
    await withPage({ replies: coreReplies({ root: null }) }, async (page) => {
      await sidebar(page).getByText('Ingen mapp vald').waitFor();
      assert.equal(await sidebar(page).getByRole('button', { name: 'Välj mapp…' }).count(), 1);
      assert.equal(await page.getByRole('button', { name: 'Skanna om' }).isDisabled(), true);
      assert.equal(await page.getByText('Undermappar').count(), 0);
      assert.equal(await page.locator('.watch-line').count(), 0);
      assert.equal(await sidebar(page).getByText('Inga dokument än. Välj en rotmapp och skanna.').count(), 1);
    });
  });

  // A root just chosen whose rows the scan has not listed yet, or one that holds none:
  // the list is empty, but no text sends the user to choose a root.
  test('with a root and an empty list: the count and no call to choose a root', async () => {
    await withPage({ replies: coreReplies({ root: '/home/anna/Nytt' }) }, async (page) => {
      await page.locator('.scan-text').waitFor();
      assert.equal(await page.locator('.root-name').textContent(), 'Nytt');
      assert.equal(await page.locator('.doc-count').textContent(), '0');
      assert.equal(await sidebar(page).getByText('Inga dokument än. Välj en rotmapp och skanna.').count(), 0);
      await dispatch(page, 'tavro-job-finished', null);
      await page.locator('.scan-progress').waitFor({ state: 'detached' });
      assert.equal(await sidebar(page).getByText('Inga dokument än. Välj en rotmapp och skanna.').count(), 0);
      assert.equal(await page.locator('.documents .sidebar-muted').count(), 0);
    });
  });

  test('the scan line: indeterminate, then figures, then the engine message', async () => {
    await withPage({ replies: library() }, async (page) => {
      await page.locator('.doc-row').first().waitFor();
      // The start's rescan leaves the page scanning until the job ends.
      await page.locator('.scan-text').waitFor();
      assert.equal(await page.locator('.scan-text').textContent(), 'Skannar och indexerar…');
      assert.equal(await page.locator('.scan-progress .progress-indeterminate').count(), 1);
      assert.equal(await page.getByRole('button', { name: 'Skanna om' }).isDisabled(), true);
      await dispatch(page, 'tavro-event', { type: 'index_progress', done: 3, total: 40, current: 'bilder/karta.png' });
      await nextFrame(page);
      assert.equal(await page.locator('.scan-text').textContent(), '3/40 bilder/karta.png');
      assert.equal(await page.locator('.scan-progress .progress-fill').evaluate((e) => e.style.width), '7.5%');
      assert.equal(await page.locator('.doc-row', { hasText: 'Karta' }).locator('.badge').textContent(), 'Indexeras');
      await dispatch(page, 'tavro-event', { type: 'engine', message: 'Startar modellmotorn…' });
      await nextFrame(page);
      assert.equal(await page.locator('.scan-text').textContent(), 'Startar modellmotorn…');
      await session.shot(page, 'sidebar-scanning');
      await dispatch(page, 'tavro-job-finished', null);
      await page.locator('.scan-progress').waitFor({ state: 'detached' });
    });
  });

  test('a folder click changes its rule, then refreshes and rescans; forgetting too', async () => {
    await withPage({ replies: library() }, async (page) => {
      await page.locator('.folder-row').first().waitFor();
      await dispatch(page, 'tavro-job-finished', null);
      const cmds = () =>
        page.evaluate(() => window.__stubRequests.filter((r) => r.kind === 'invoke').map((r) => r.cmd));
      for (const [name, cmd, args] of [
        ['2023', 'exclude_folder', { rel: 'avtal/2023' }],
        ['utkast', 'remove_folder', { rel: 'avtal/utkast' }],
        ['bilder', 'add_folder', { rel: 'bilder', recursive: true }],
      ]) {
        const before = (await cmds()).length;
        await page.locator('.folder-row', { hasText: name }).click();
        await page.waitForFunction(
          (b) => window.__stubRequests.filter((r) => r.kind === 'invoke').slice(b).some((r) => r.cmd === 'rescan'),
          before,
        );
        // The refresh that the last job's end asked for may still be paced, and come
        // first: what counts is the order from the rule change on.
        const after = (await cmds()).slice(before);
        const change = after.slice(after.indexOf(cmd));
        assert.equal(change[0], cmd, after.join(','));
        const refresh = change.indexOf('get_state');
        assert.ok(refresh > 0 && refresh < change.indexOf('rescan'), after.join(','));
        assert.deepEqual((await invoked(page, cmd)).at(-1), args);
        await dispatch(page, 'tavro-job-finished', null);
      }
      await page.getByRole('button', { name: 'Glöm' }).click();
      await page.waitForFunction(() => window.__stubRequests.some((r) => r.cmd === 'remove_folder' && r.args.rel === 'arkiv/2019'));
    });
  });

  test('a refused rule change goes to the chat alert and starts nothing', async () => {
    await withPage({ replies: library({}, { exclude_folder: { err: 'regeln kunde inte sparas' } }) }, async (page) => {
      await page.locator('.folder-row').first().waitFor();
      const rescans = (await invoked(page, 'rescan')).length;
      await page.locator('.folder-row', { hasText: '2023' }).click();
      await page.getByRole('alert').getByText('regeln kunde inte sparas').waitFor();
      assert.equal((await invoked(page, 'rescan')).length, rescans);
    });
  });

  // What the user can reach: the element under a point of `locator` is that element.
  const reachable = (locator) =>
    locator.evaluate((e) => {
      const r = e.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + Math.min(8, r.width / 2), r.top + r.height / 2);
      return r.height > 0 && hit != null && e.contains(hit);
    });

  for (const [width, height, missing] of [
    [1200, 780, 6],
    [900, 560, 2],
  ]) {
    test(`at ${width}×${height} with ${missing} missing folders the tree and every "Glöm" are in reach`, async () => {
      const folders = Array.from({ length: missing }, (_, i) => `arkiv/${2019 + i}`);
      const tree = Array.from({ length: 12 }, (_, i) => ({ rel: `mapp${i}`, name: `mapp${i}`, state: 'none', children: [] }));
      await withPage({ replies: library({ missing_folders: folders }, { folder_tree: ok(tree) }) }, async (page) => {
        await page.setViewportSize({ width, height });
        await page.locator('.folder-row').first().waitFor();
        assert.equal(await reachable(page.locator('.folder-row').first()), true);
        const box = page.locator('.subfolders');
        assert.ok((await box.evaluate((e) => e.offsetHeight)) <= height * 0.28 + 1);
        await box.evaluate((e) => (e.scrollTop = e.scrollHeight));
        await nextFrame(page);
        const last = page.getByRole('button', { name: 'Glöm' }).last();
        assert.equal(await reachable(last), true);
        // Scrolled to the bottom, the tree still draws the rows now in view.
        assert.equal(await reachable(page.locator('.folder-row', { hasText: 'mapp11' })), true);
        await last.click();
        await page.waitForFunction((rel) => window.__stubRequests.some((r) => r.cmd === 'remove_folder' && r.args.rel === rel), folders.at(-1));
      });
    });
  }

  test('at the narrowest sidebar the footer keeps its key caps and a long watch message ends in an ellipsis', async () => {
    const message = 'kan inte bevaka /home/anna/Dokument/Projekt/en/mycket/lång/sökväg: gränsen för bevakningar är nådd';
    await withPage({ replies: library({ watch_message: message }) }, async (page) => {
      await page.evaluate(() => window.localStorage.setItem('tavro-sidebar-width', '220'));
      await page.setViewportSize({ width: 900, height: 560 });
      await page.reload();
      await page.locator('.doc-row').first().waitFor();
      const right = await sidebar(page).evaluate((e) => e.getBoundingClientRect().right);
      for (const kbd of await page.locator('.sidebar-footer .kbd').all()) {
        assert.ok((await kbd.evaluate((e) => e.getBoundingClientRect().right)) <= right, 'a key cap runs past the sidebar');
      }
      const text = page.locator('.watch-text');
      assert.equal(await text.evaluate((e) => getComputedStyle(e).textOverflow), 'ellipsis');
      assert.equal(await text.evaluate((e) => e.scrollWidth > e.clientWidth && e.getBoundingClientRect().right <= e.parentElement.getBoundingClientRect().right), true);
      await session.shot(page, 'sidebar-narrowest');
      // The browser's storage outlives the page: leave the default for the tests after.
      await page.evaluate(() => window.localStorage.removeItem('tavro-sidebar-width'));
    });
  });

  test('a library of 3,000 documents and folders draws only the rows in view', async () => {
    const many = Array.from({ length: 3000 }, (_, i) => ({
      id: i + 1,
      rel_path: `mapp/dokument-${i + 1}.pdf`,
      title: `Dokument ${i + 1}`,
      status: 'indexed',
      availability: 'available',
      chunks: 1,
      error: null,
    }));
    // A chain 8 levels deep with the rest of 3,000 folders at its bottom.
    const deep = (depth) =>
      depth === 7
        ? Array.from({ length: 2993 }, (_, i) => ({ rel: `x/${i}`, name: `mapp ${i}`, state: 'none', children: [] }))
        : [{ rel: `n${depth}`, name: `nivå ${depth}`, state: 'included', children: deep(depth + 1) }];
    await withPage({ replies: coreReplies({}, { list_documents: ok(many), folder_tree: ok(deep(0)) }) }, async (page) => {
      await page.locator('.doc-row').first().waitFor();
      assert.ok((await page.locator('.folder-row').count()) < 80);
      assert.equal(await page.locator('.folder-tree').evaluate((e) => e.offsetHeight), 3000 * 26);
      await page.locator('.subfolders').evaluate((e) => (e.scrollTop = e.scrollHeight));
      await page.locator('.folder-row', { hasText: 'mapp 2992' }).waitFor();
      assert.equal(await page.locator('.folder-item', { hasText: 'mapp 2992' }).locator('.folder-guides').evaluate((e) => e.offsetWidth), 7 * 19);
      assert.equal(await page.locator('.doc-count').textContent(), '3000');
      assert.ok((await page.locator('.doc-row').count()) < 60);
      await page.locator('.doc-scroll').evaluate((e) => (e.scrollTop = 2999 * 30));
      await page.locator('.doc-row', { hasText: 'Dokument 3000' }).waitFor();
      assert.equal(await page.locator('.doc-list').evaluate((e) => e.offsetHeight), 90000);
    });
  });

  test('the list follows what changed, and a failed refresh leaves it as it was', async () => {
    const doc = (id, rel_path, status = 'indexed') => ({ id, rel_path, title: rel_path, status, availability: 'available', chunks: 0, error: '', size: 1 });
    const whole = { mark: 5, full: true, rows: [doc(1, 'a.txt'), doc(2, 'b.txt'), doc(3, 'c.txt')], removed: [] };
    await withPage({ replies: library({}, { list_document_changes: ok(whole) }) }, async (page) => {
      await page.locator('.doc-row').first().waitFor();
      const titles = () => page.locator('.doc-row .doc-title').allTextContents();
      assert.deepEqual(await titles(), ['a.txt', 'b.txt', 'c.txt']);
      await setReply(page, 'list_document_changes', ok({ mark: 8, full: false, rows: [doc(4, 'B.txt'), doc(2, 'b.txt', 'queued')], removed: [3] }));
      await dispatch(page, 'tavro-event', { type: 'scanned', found: 4, queued: 1 });
      await page.waitForFunction(() => document.querySelector('.doc-row .doc-title')?.textContent === 'B.txt');
      assert.deepEqual(await titles(), ['B.txt', 'a.txt', 'b.txt']);
      assert.deepEqual(await rowTexts(page).then((rows) => rows.map((r) => r[1])), ['Klar', 'Klar', 'Köad']);
      assert.equal(await page.locator('.doc-count').textContent(), '3');

      await setReply(page, 'list_document_changes', { err: 'databasen är låst' });
      await dispatch(page, 'tavro-event', { type: 'watch', state: 'active', message: '' });
      await page.getByText('databasen är låst').waitFor();
      assert.deepEqual(await titles(), ['B.txt', 'a.txt', 'b.txt']);
      const asked = (await invoked(page, 'list_document_changes')).map((a) => a.since);
      assert.deepEqual(asked, [-1, 5, 8]);
    });
  });

  test("a tree not listed for a shortage keeps the tree shown, and the alert's text goes with the shortage", async () => {
    const short = 'programmet har slut på resurser just nu: för många öppna filer (felkod 24); inget ändrades, försök igen om en stund';
    await withPage({ replies: library() }, async (page) => {
      await page.locator('.folder-row', { hasText: 'bilder' }).waitFor();
      await setReply(page, 'folder_tree', { err: short });
      await dispatch(page, 'tavro-event', { type: 'watch', state: 'active', message: '' });
      await page.getByRole('alert').getByText(short).waitFor();
      assert.equal(await page.locator('.folder-row', { hasText: 'bilder' }).count(), 1);
      await setReply(page, 'folder_tree', ok(TREE));
      await dispatch(page, 'tavro-event', { type: 'watch', state: 'active', message: '' });
      await page.getByRole('alert').waitFor({ state: 'detached' });
    });
  });

describe('the sidebar splitter', () => {

  const handle = (page) => page.getByRole('separator', { name: 'Ändra bredden på vänsterkolumnen' });
  const width = (page) => page.locator('.sidebar').evaluate((e) => e.offsetWidth);
  // The page draws a change in its next turn.
  const widthIs = (page, px) => page.waitForFunction((w) => document.querySelector('.sidebar').offsetWidth === w, px);
  const stored = (page) => page.evaluate(() => window.localStorage.getItem('tavro-sidebar-width'));

  test('drag, keys, Home and double click', async () => {
    await withPage({}, async (page) => {
      await handle(page).waitFor({ state: 'attached' });
      assert.equal(await handle(page).getAttribute('aria-valuemin'), '220');
      assert.equal(await handle(page).getAttribute('aria-valuemax'), '560');
      assert.equal(await handle(page).getAttribute('aria-valuenow'), '288');
      await widthIs(page, 288);
      await page.mouse.move(288, 300);
      await page.mouse.down();
      assert.equal(await page.evaluate(() => document.body.classList.contains('resizing')), true);
      await page.mouse.move(350, 310);
      await page.mouse.move(400, 320);
      await widthIs(page, 400);
      assert.equal(await stored(page), null);
      await page.mouse.up();
      assert.equal(await page.evaluate(() => document.body.classList.contains('resizing')), false);
      assert.equal(await stored(page), '400');
      await handle(page).focus();
      await page.keyboard.press('ArrowLeft');
      await widthIs(page, 384);
      await page.keyboard.press('Shift+ArrowRight');
      await widthIs(page, 432);
      assert.equal(await stored(page), '432');
      await page.keyboard.press('Home');
      await widthIs(page, 288);
      assert.equal(await stored(page), null);
      await page.mouse.move(288, 300);
      await page.mouse.down();
      await page.mouse.move(1000, 300);
      await page.mouse.up();
      await widthIs(page, 560);
      await page.mouse.dblclick(288 + 272, 300);
      await widthIs(page, 288);
      assert.equal(await stored(page), null);
    });
  });

  test('a stored width opens clamped and a narrow window holds it within bounds', async () => {
    await withPage({}, async (page) => {
      await page.evaluate(() => window.localStorage.setItem('tavro-sidebar-width', '1000'));
      await page.reload();
      await handle(page).waitFor({ state: 'attached' });
      await widthIs(page, 560);
      await page.setViewportSize({ width: 800, height: 700 });
      await page.waitForFunction(() => document.querySelector('.sidebar').offsetWidth === 440);
      await page.setViewportSize({ width: 500, height: 700 });
      await page.waitForFunction(() => document.querySelector('.sidebar').offsetWidth === 220);
      // A resize clamps without storing.
      assert.equal(await stored(page), '1000');
      await page.evaluate(() => window.localStorage.setItem('tavro-sidebar-width', 'abc'));
      await page.setViewportSize({ width: 1200, height: 780 });
      await page.reload();
      await handle(page).waitFor({ state: 'attached' });
      await widthIs(page, 288);
    });
  });
});
});
