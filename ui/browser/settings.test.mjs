// The settings dialog in headless Chromium through the stub host: opening from the
// footer and with Ctrl+, its tabs, the theme applied at once, the switches, saving, the
// deletions and which clicks close it.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { coreReplies } from './fixtures.mjs';
import { accessibilityViolations, invoked, setReply } from './harness.mjs';
import { NO_DIST, pageSession } from './session.mjs';

const ok = (value) => ({ ok: value });

function replies(state = {}) {
  return coreReplies(
    {
      memory_count: 3,
      engine: { embedding: 'ready', generation: 'starting', embedding_device: '', generation_device: 'Vulkan0', message: '' },
      ...state,
    },
    {
      hardware_info: ok({ llama_found: true, chosen: { name: 'Radeon RX 7600', total_mib: 7800 } }),
      save_settings: ok(null),
      set_ocr: ok(null),
      set_memory: ok(null),
      clear_memory: ok(null),
      restart_engine: ok(null),
    },
  );
}

describe('the settings dialog', { skip: NO_DIST }, () => {
  const session = pageSession();
  const { withPage } = session;
  const dialog = (page) => page.getByRole('dialog', { name: 'Inställningar' });
  const openFromFooter = async (page) => {
    await page.locator('.sidebar-footer').getByRole('button', { name: 'Inställningar' }).click();
    await dialog(page).waitFor();
  };

  for (const scheme of ['light', 'dark']) {
    test(`its three tabs in the ${scheme} theme`, async () => {
      await withPage({ scheme, replies: replies() }, async (page) => {
        await openFromFooter(page);
        assert.equal(await page.getByRole('tab', { name: 'Allmänt' }).getAttribute('aria-selected'), 'true');
        assert.match(await page.locator('#set-memory-hint').textContent(), / 3 sparade minnen\.$/);
        assert.equal(await page.getByRole('switch', { name: 'Långtidsminne' }).isChecked(), true);
        assert.equal(await dialog(page).locator('.mono').textContent(), '0.3.0');
        await session.shot(page, `settings-general-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);
        await page.getByRole('tab', { name: 'Modeller' }).click();
        assert.equal(await page.getByLabel('Mapp med llama-server').inputValue(), '/opt/llama');
        assert.equal(await page.locator('.engine-card').innerText(), 'Modellmotor redo / startar\nkörs på Vulkan0\nGrafikkort: Radeon RX 7600 (7.6 GB). Tavro använder det för snabba svar.');
        await session.shot(page, `settings-engine-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);
        await page.getByRole('tab', { name: 'Data' }).click();
        assert.equal(await page.getByRole('button', { name: 'Radera frågehistoriken' }).count(), 1);
        await session.shot(page, `settings-data-${scheme}`);
      });
    });
  }

  test('Ctrl+, opens and closes; the backdrop closes, a click inside never', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await page.getByRole('textbox', { name: 'Ställ en fråga om dina dokument…' }).waitFor();
      await page.keyboard.press('Control+,');
      await dialog(page).waitFor();
      await page.keyboard.press('Control+,');
      await dialog(page).waitFor({ state: 'detached' });
      await page.keyboard.press('Control+,');
      await page.locator('.settings-body').click({ position: { x: 5, y: 5 } });
      await page.getByRole('tab', { name: 'Data' }).click();
      assert.equal(await dialog(page).count(), 1);
      await page.mouse.click(10, 10);
      await dialog(page).waitFor({ state: 'detached' });
    });
  });

  test('a drag from a field to the backdrop keeps the dialog and its edits', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await openFromFooter(page);
      await page.getByRole('tab', { name: 'Modeller' }).click();
      const field = page.getByLabel('Mapp med llama-server');
      await field.fill('/opt/llama-ny');
      const box = await field.boundingBox();
      // Selecting the field's text with the mouse and letting go outside the dialog.
      await page.mouse.move(box.x + box.width - 4, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + 4, box.y + box.height / 2);
      await page.mouse.move(10, 10);
      await page.mouse.up();
      assert.equal(await dialog(page).count(), 1);
      assert.equal(await field.inputValue(), '/opt/llama-ny');
      // A press on the backdrop released inside the dialog closes nothing either.
      await page.mouse.move(10, 10);
      await page.mouse.down();
      await page.mouse.move(box.x + 4, box.y + box.height / 2);
      await page.mouse.up();
      assert.equal(await dialog(page).count(), 1);
      await page.mouse.click(10, 10);
      await dialog(page).waitFor({ state: 'detached' });
    });
  });

  test('a theme button switches the page at once and is stored', async () => {
    await withPage({ scheme: 'light', replies: replies() }, async (page) => {
      await openFromFooter(page);
      await page.getByRole('button', { name: 'Mörkt' }).click();
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      assert.equal(await page.evaluate(() => localStorage.getItem('tavro-theme')), 'dark');
      assert.equal(await page.getByRole('button', { name: 'Mörkt' }).getAttribute('aria-pressed'), 'true');
      await page.getByRole('button', { name: 'Som systemet' }).click();
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
      assert.equal(await page.evaluate(() => localStorage.getItem('tavro-theme')), null);
    });
  });

  test('switches act at once; an emptied field saves as null and closes', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await openFromFooter(page);
      await setReply(page, 'set_memory', { err: 'databasen är låst' });
      await page.getByRole('switch', { name: 'Långtidsminne' }).click();
      await page.waitForFunction(() => window.__stubRequests.some((r) => r.cmd === 'set_memory'));
      assert.deepEqual(await invoked(page, 'set_memory'), [{ on: false }]);
      // Refused: the switch keeps the user's position until the next refresh.
      assert.equal(await page.getByRole('switch', { name: 'Långtidsminne' }).isChecked(), false);
      await page.getByRole('switch', { name: /^Läs text ur bilder/ }).click();
      await page.waitForFunction(() => window.__stubRequests.some((r) => r.cmd === 'rescan' ) && window.__stubRequests.some((r) => r.cmd === 'set_ocr'));
      assert.deepEqual(await invoked(page, 'set_ocr'), [{ on: true }]);
      // The refresh after it says the core kept OCR off, and the switch follows.
      await page.waitForFunction(() => !document.querySelector('#set-ocr-title').closest('.setting-row').querySelector('input').checked);
      await page.getByRole('tab', { name: 'Modeller' }).click();
      await page.getByLabel('Mapp med modellfiler').fill('');
      await page.getByLabel('GPU-enhet (valfri, till exempel Vulkan1)').fill('Vulkan1');
      await page.getByRole('button', { name: 'Spara' }).click();
      await dialog(page).waitFor({ state: 'detached' });
      assert.deepEqual(await invoked(page, 'save_settings'), [
        { settings: { llama_dir: '/opt/llama', models_dir: null, device: 'Vulkan1' } },
      ]);
    });
  });

  test('OCR unavailable is explained and cannot be switched', async () => {
    await withPage({ replies: replies({ ocr_available: false }) }, async (page) => {
      await openFromFooter(page);
      assert.match(await page.locator('#set-ocr-hint').textContent(), /^OCR är inte tillgängligt/);
      assert.equal(await page.getByRole('switch', { name: /^Läs text ur bilder/ }).isDisabled(), true);
    });
  });

  test('a deletion answered no invokes nothing and the dialog stays', async () => {
    await withPage({ replies: { ...replies(), confirm: false } }, async (page) => {
      await openFromFooter(page);
      await page.getByRole('tab', { name: 'Data' }).click();
      await page.getByRole('button', { name: 'Radera minnet' }).click();
      await page.waitForFunction(() => window.__stubRequests.some((r) => r.kind === 'confirm'));
      assert.deepEqual(await invoked(page, 'clear_memory'), []);
      assert.equal(await dialog(page).count(), 1);
    });
  });
});
