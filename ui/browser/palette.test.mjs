// The command palette in headless Chromium through the stub host: Ctrl+K, the search,
// the keys, running an item after the palette closed, documents and earlier questions.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { coreReplies } from './fixtures.mjs';
import { accessibilityViolations, invoked } from './harness.mjs';
import { NO_DIST, pageSession } from './session.mjs';

const ok = (value) => ({ ok: value });
const DOCS = [
  { id: 11, rel_path: 'avtal/hyresavtal.pdf', title: 'Hyresavtal', status: 'indexed', availability: 'available', chunks: 3 },
  { id: 12, rel_path: 'möten/protokoll-maj.docx', title: '', status: 'indexed', availability: 'available', chunks: 2 },
];

describe('the command palette', { skip: NO_DIST }, () => {
  const session = pageSession();
  const { withPage } = session;
  const replies = () => coreReplies({}, { list_documents: ok(DOCS) });
  const palette = (page) => page.getByRole('dialog', { name: 'Kommandopalett' });
  const search = (page) => page.getByRole('combobox');
  const options = (page) => page.getByRole('option').evaluateAll((os) => os.map((o) => o.id));
  async function openPalette(page) {
    await page.locator('.doc-row').first().waitFor();
    await page.keyboard.press('Control+k');
    await palette(page).waitFor();
  }

  for (const scheme of ['light', 'dark']) {
    test(`opens with Ctrl+K, everything listed, in the ${scheme} theme`, async () => {
      await withPage({ scheme, replies: replies() }, async (page) => {
        await openPalette(page);
        assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'combobox');
        assert.equal(await search(page).getAttribute('autocomplete'), 'off');
        assert.equal(await search(page).getAttribute('spellcheck'), 'false');
        assert.equal(await search(page).getAttribute('aria-activedescendant'), 'cmd-new');
        assert.deepEqual(await page.locator('.palette-caption').allTextContents(), ['Åtgärder', 'Utseende', 'Data', 'Dokument']);
        assert.deepEqual((await options(page)).slice(-2), ['cmd-doc-11', 'cmd-doc-12']);
        assert.equal(await page.locator('#cmd-new').evaluate((e) => e.offsetHeight), 36);
        await session.shot(page, `palette-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);
        await page.keyboard.press('Escape');
        await palette(page).waitFor({ state: 'detached' });
        // The query starts empty at each opening.
        await page.keyboard.press('Control+k');
        await search(page).fill('tema');
        await page.keyboard.press('Control+k');
        await palette(page).waitFor({ state: 'detached' });
        await page.keyboard.press('Control+k');
        assert.equal(await search(page).inputValue(), '');
      });
    });
  }

  test('"mork" and Enter apply the dark theme once the palette has closed', async () => {
    await withPage({ scheme: 'light', replies: replies() }, async (page) => {
      await openPalette(page);
      await page.evaluate(() => {
        // Records whether the palette was still there when the theme changed.
        new MutationObserver(() => {
          window.__paletteAtThemeChange = !!document.querySelector('.palette');
        }).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
      });
      await search(page).fill('mork');
      assert.deepEqual(await options(page), ['cmd-theme-dark']);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      assert.equal(await page.evaluate(() => window.__paletteAtThemeChange), false);
      assert.equal(await palette(page).count(), 0);
    });
  });

  test('keys move the highlight; nothing found says so', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await openPalette(page);
      await search(page).fill('radera');
      assert.deepEqual(await options(page), ['cmd-clear-memory', 'cmd-clear-index', 'cmd-clear-history']);
      const active = () => search(page).getAttribute('aria-activedescendant');
      await page.keyboard.press('End');
      assert.equal(await active(), 'cmd-clear-history');
      await page.keyboard.press('ArrowDown');
      assert.equal(await active(), 'cmd-clear-history');
      await page.keyboard.press('Home');
      await page.keyboard.press('ArrowUp');
      assert.equal(await active(), 'cmd-clear-memory');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.locator('#cmd-clear-index').getAttribute('aria-selected'), 'true');
      await search(page).fill('zzzz');
      await page.getByText('Inga träffar').waitFor();
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      assert.equal(await palette(page).count(), 1);
    });
  });

  test('a document opens its original; a question fills the composer and sends nothing', async () => {
    await withPage({ replies: replies() }, async (page) => {
      const composer = page.getByRole('textbox', { name: 'Ställ en fråga om dina dokument…' });
      await composer.fill('Vad säger hyresavtalet?');
      await composer.press('Enter');
      await openPalette(page);
      await search(page).fill('protokoll');
      await page.locator('#cmd-doc-12').click();
      await page.waitForFunction(() => window.__stubRequests.some((r) => r.cmd === 'open_original'));
      assert.deepEqual(await invoked(page, 'open_original'), [{ relPath: 'möten/protokoll-maj.docx' }]);
      await page.keyboard.press('Control+k');
      await search(page).fill('hyresavtalet');
      assert.deepEqual(await options(page), ['cmd-q-1']);
      await page.keyboard.press('Enter');
      await palette(page).waitFor({ state: 'detached' });
      assert.equal(await composer.inputValue(), 'Vad säger hyresavtalet?');
      assert.equal((await invoked(page, 'ask')).length, 1);
    });
  });

  test('the sidebar button opens it and a click on the backdrop closes it, a drag onto it not', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await page.locator('.sidebar-footer').getByRole('button', { name: 'Sök och kommandon' }).click();
      await palette(page).waitFor();
      await page.locator('.palette-search').click();
      assert.equal(await palette(page).count(), 1);
      // Selecting the query with the mouse and letting go on the backdrop keeps it open.
      const input = await page.locator('.palette-input').boundingBox();
      await page.mouse.move(input.x + 40, input.y + input.height / 2);
      await page.mouse.down();
      await page.mouse.move(10, 700);
      await page.mouse.up();
      assert.equal(await palette(page).count(), 1);
      await page.mouse.click(10, 700);
      await palette(page).waitFor({ state: 'detached' });
    });
  });
});
