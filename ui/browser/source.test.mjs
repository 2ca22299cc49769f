// The sources panel in headless Chromium through the stub host: opened from a citation
// and from a card, Markdown and plain passages, notes and badges, a passage that is gone,
// and opening the original.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { answer, passage, source } from './fixtures.mjs';
import { accessibilityViolations, dispatch, invoked, nextFrame, setReply } from './harness.mjs';
import { NO_DIST, pageSession } from './session.mjs';

describe('the sources panel', { skip: NO_DIST }, () => {
  const session = pageSession();

  async function withAnswer(options, payload, body) {
    const opened = await session.open(options);
    const { page } = opened;
    try {
      const composer = page.getByRole('textbox', { name: 'Ställ en fråga om dina dokument…' });
      await composer.fill('Hur lång är uppsägningstiden?');
      await composer.press('Enter');
      await page.getByRole('button', { name: 'Stopp' }).waitFor();
      await dispatch(page, 'tavro-answer', { Ok: payload });
      await page.getByRole('button', { name: 'Fråga' }).waitFor();
      await body(page);
      assert.deepEqual(await opened.problems(), []);
    } finally {
      await page.close();
    }
  }

  const panel = (page) => page.getByRole('dialog', { name: 'Källa' });

  for (const scheme of ['light', 'dark']) {
    test(`a citation opens a PDF passage as plain text (${scheme})`, async () => {
      await withAnswer({ scheme }, answer(), async (page) => {
        await setReply(page, 'source_detail', { ok: passage({ ocr: true, document_status: 'queued' }) });
        await page.locator('.answer .cite').first().click();
        await panel(page).getByText('Uppsägningen ska vara skriftlig [S1].').waitFor();
        assert.deepEqual(await invoked(page, 'source_detail'), [{ chunkId: 101 }]);
        assert.equal(await panel(page).locator('header').innerText(), 'Källa S1');
        assert.equal(await panel(page).locator('pre.source-plain').count(), 1);
        assert.equal(await panel(page).locator('.cite').count(), 0);
        assert.deepEqual(await panel(page).locator('.badge').allTextContents(), [
          'avtal/hyresavtal-1.pdf',
          'sida 3 · text ur bild',
          ' OCR',
          '3f9a0c1d',
        ]);
        assert.equal(await panel(page).getByText('3f9a0c1d').getAttribute('title'), 'Version');
        assert.deepEqual(await panel(page).locator('.alert').allInnerTexts(), [
          'Texten är tolkad ur en bild (OCR) och kan innehålla fel.',
          'Dokumentet är inte aktuellt (köat, fel eller otillgängligt).',
        ]);
        const width = await panel(page).evaluate((e) => e.getBoundingClientRect().width);
        assert.equal(width, 400);
        await session.shot(page, `source-panel-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);

        await page.getByRole('button', { name: 'Öppna originalet' }).click();
        assert.deepEqual(await invoked(page, 'open_original'), [{ relPath: 'avtal/hyresavtal-1.pdf' }]);
        await setReply(page, 'open_original', { err: 'filen finns inte längre' });
        await page.getByRole('button', { name: 'Öppna originalet' }).click();
        await page.getByRole('alert').getByText('filen finns inte längre').waitFor();
        await session.shot(page, `chat-alert-${scheme}`);
        await panel(page).getByRole('button', { name: 'Stäng' }).click();
        assert.equal(await panel(page).count(), 0);
      });
    });
  }

  test('a card opens a Markdown passage rendered, with its labels left as text', async () => {
    const md = source('S2', { rel_path: 'anteckningar/möte.md', title: 'Möte', page: null, line_start: 4, line_end: 9 });
    await withAnswer({}, answer({ sources: [source('S1'), md] }), async (page) => {
      await setReply(page, 'source_detail', {
        ok: passage({ chunk_id: 102, rel_path: md.rel_path, title: 'Möte', text: '# Beslut\n\n- **Hyran** höjs [S1]', page: null, line_start: 4, line_end: 9, version: '' }),
      });
      await page.locator('.source-card').nth(1).click();
      await panel(page).locator('.source-text li').waitFor();
      assert.equal(await panel(page).locator('.source-text strong').innerText(), 'Hyran');
      assert.equal(await panel(page).locator('.source-text li').innerText(), 'Hyran höjs [S1]');
      assert.deepEqual(await panel(page).locator('.badge').allTextContents(), ['anteckningar/möte.md', 'rad 4–9']);
      assert.deepEqual(await invoked(page, 'source_detail'), [{ chunkId: 102 }]);
    });
  });

  test('an image description shows both notes and both badges, rendered as Markdown', async () => {
    await withAnswer({}, answer(), async (page) => {
      await setReply(page, 'source_detail', { ok: passage({ ocr: true, vision: true, text: 'Ett **stapeldiagram**.' }) });
      await page.locator('.source-card').first().click();
      await panel(page).locator('.source-text strong').waitFor();
      assert.deepEqual((await panel(page).locator('.badge').allTextContents()).slice(1), [
        'sida 3 · AI-beskrivning av bild',
        ' OCR',
        ' AI',
        '3f9a0c1d',
      ]);
      assert.equal(await panel(page).locator('.alert-info').count(), 2);
    });
  });

  test('an unknown label opens at once without asking the core', async () => {
    await withAnswer({}, answer({ text: 'Enligt [S9].', invalid_labels: ['S9'] }), async (page) => {
      await page.locator('.answer .cite.bad').click();
      await panel(page).getByText('Avsnittet finns inte längre (dokumentet har ändrats eller tagits bort).').waitFor();
      assert.equal(await panel(page).locator('header').innerText(), 'Källa S9');
      assert.deepEqual(await invoked(page, 'source_detail'), []);
    });
  });

  test('the shown passage stays until the next one has arrived', async () => {
    await withAnswer({}, answer(), async (page) => {
      await setReply(page, 'source_detail', { ok: passage() });
      await page.locator('.source-card').first().click();
      await panel(page).getByText('Källa S1').waitFor();
      await page.evaluate(() => window.__stubHold('source_detail'));
      await setReply(page, 'source_detail', { ok: passage({ chunk_id: 102, title: 'Hyresavtal 2', text: 'Andra.' }) });
      await page.locator('.source-card').nth(1).click();
      await nextFrame(page);
      assert.equal(await panel(page).locator('header').innerText(), 'Källa S1');
      await page.evaluate(() => window.__stubRelease('source_detail'));
      await panel(page).getByText('Andra.').waitFor();
      assert.equal(await panel(page).locator('header').innerText(), 'Källa S2');
    });
  });

  // The widest sidebar such a window allows (540 px, six wide steps) gives way while the
  // panel is open.
  for (const [sidebar, widen] of [['default', 0], ['widest', 6]]) {
    test(`at the smallest window beside the panel the question box and the key hints stay whole (${sidebar} sidebar)`, async () => {
      await withAnswer({}, answer(), async (page) => {
        await page.setViewportSize({ width: 900, height: 560 });
        if (widen > 0) {
          await page.getByRole('separator', { name: 'Ändra bredden på vänsterkolumnen' }).focus();
          for (let i = 0; i < widen; i++) await page.keyboard.press('Shift+ArrowRight');
          assert.equal(await page.locator('.sidebar').evaluate((e) => e.getBoundingClientRect().width), 540);
        }
        await setReply(page, 'source_detail', { ok: passage() });
        await page.locator('.answer .cite').first().click();
        await panel(page).getByText('Uppsägningen ska vara skriftlig [S1].').waitFor();
        await nextFrame(page);
        const box = page.getByRole('textbox', { name: 'Ställ en fråga om dina dokument…' });
        const shown = await box.evaluate((e) => ({ value: e.value, scroll: e.scrollHeight, client: e.clientHeight }));
        assert.equal(shown.value, '');
        assert.ok(shown.scroll <= shown.client, `the placeholder needs ${shown.scroll} px and gets ${shown.client}`);
        const rect = (locator) => locator.evaluate((e) => e.getBoundingClientRect().toJSON());
        const [form, main, side] = await Promise.all([rect(page.locator('.composer')), rect(page.locator('.main')), rect(panel(page))]);
        assert.ok(form.left >= main.left && form.right <= side.left && form.bottom <= 560, 'the question box is not wholly in view');
        assert.equal(side.right, 900, 'the panel runs out of the window');

        // Every key cap and word on one line, each cap on the line of the words it goes with.
        const pieces = await page.locator('.foot-line').evaluate((line) => {
          const out = [];
          const walk = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
          for (let node = walk.nextNode(); node; node = walk.nextNode()) {
            if (node.data.trim() === '') continue;
            const range = document.createRange();
            range.selectNodeContents(node);
            const rects = [...range.getClientRects()].filter((r) => r.width > 0);
            const box = node.parentElement.closest('kbd') ?? null;
            const all = box ? [...box.getClientRects()] : rects;
            out.push({ text: node.data.trim(), lines: all.length, mid: (all[0].top + all.at(-1).bottom) / 2 });
          }
          return out;
        });
        assert.deepEqual(pieces.map((p) => p.text), ['Enter', 'skickar', '·', 'Shift', '+', 'Enter', 'ny rad']);
        assert.deepEqual(pieces.map((p) => p.lines), [1, 1, 1, 1, 1, 1, 1]);
        for (const group of [pieces.slice(0, 2), pieces.slice(3)]) {
          assert.ok(group.every((p) => Math.abs(p.mid - group[0].mid) < 2), `torn apart: ${group.map((p) => p.text).join(' ')}`);
        }
        await session.shot(page, `source-narrow-dock-${sidebar}`);

        await panel(page).getByRole('button', { name: 'Stäng' }).click();
        await nextFrame(page);
        assert.equal(await box.evaluate((e) => e.clientHeight), 32, 'the question box keeps the height of the narrow column');
      });
    });
  }

  test('at the smallest window the panel leaves the cards, notes and status view whole', async () => {
    const long = 'en mycket lång citerad mening som inte finns i källorna och därför flaggas av kontrollen';
    const payload = answer({ invalid_labels: ['S9'], unsupported_quotes: [long] });
    await withAnswer({}, payload, async (page) => {
      await page.setViewportSize({ width: 900, height: 560 });
      await setReply(page, 'source_detail', { ok: passage({ ocr: true, vision: true, document_status: 'queued' }) });
      await page.locator('.answer .cite').first().click();
      await panel(page).getByText('Uppsägningen ska vara skriftlig [S1].').waitFor();
      await nextFrame(page);
      const mainRight = await page.locator('.main').evaluate((e) => e.getBoundingClientRect().right);
      for (const card of await page.locator('.source-card').all()) {
        assert.ok((await card.evaluate((e) => e.getBoundingClientRect().right)) <= mainRight, 'a source card runs under the panel');
      }
      const sizes = await page.locator('.note svg, .source-panel .alert svg').evaluateAll((icons) => icons.map((i) => `${i.getBoundingClientRect().width}×${i.getBoundingClientRect().height}`));
      assert.ok(sizes.length >= 5);
      assert.deepEqual([...new Set(sizes)], ['14×14']);
      await session.shot(page, 'source-narrow');
      await page.locator('.sidebar-footer').getByRole('button', { name: 'Status' }).click();
      const refresh = page.getByRole('button', { name: 'Uppdatera' });
      await refresh.waitFor();
      assert.ok((await refresh.evaluate((e) => e.getBoundingClientRect().right)) <= mainRight, '"Uppdatera" runs into the panel');
      await session.shot(page, 'status-beside-source');
    });
  });
});
