// The welcome screen in headless Chromium through the stub host: the models and their
// states, the hardware and space lines, blocking, a download with its progress until
// models_finished, an import through the picker and the licence link.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { coreReplies } from './fixtures.mjs';
import { accessibilityViolations, dispatch, invoked, setReply } from './harness.mjs';
import { NO_DIST, pageSession } from './session.mjs';

const ok = (value) => ({ ok: value });
const GIB = 1024 ** 3;

function model(id, title, state, over = {}) {
  return {
    id,
    title,
    size: 4 * GIB,
    state,
    optional: false,
    license: 'Apache 2.0',
    license_url: `https://example.org/${id}/licens`,
    partial_bytes: 0,
    ...over,
  };
}

function firstStart(statusOver = {}, state = {}) {
  return coreReplies(
    { models_ready: false, root: null, ...state },
    {
      models_status: ok({
        models: [
          model('svar', 'Svarsmodell', 'partial', { partial_bytes: 1.5 * GIB }),
          model('inbaddning', 'Inbäddningsmodell', 'missing', { size: 734003200, license_url: 'javascript:alert(1)' }),
          model('bild', 'Bildmodell', 'missing', { optional: true }),
        ],
        remaining_bytes: 3 * GIB,
        free_bytes: 40 * GIB,
        dir: '/home/anna/.local/share/tavro/models',
        downloading: false,
        ...statusOver,
      }),
      hardware_info: ok({ llama_found: true, chosen: { name: 'Radeon RX 7600', total_mib: 8192 } }),
      download_models: ok(null),
      cancel_download: ok(null),
      import_model: ok(null),
    },
  );
}

describe('the welcome screen', { skip: NO_DIST }, () => {
  const session = pageSession();
  const { withPage } = session;
  const layer = (page) => page.locator('.welcome-layer');

  for (const scheme of ['light', 'dark']) {
    test(`the required models in the ${scheme} theme`, async () => {
      await withPage({ scheme, replies: firstStart() }, async (page) => {
        await page.getByRole('heading', { name: 'Välkommen till Tavro' }).waitFor();
        assert.deepEqual(await page.locator('.model-head strong').allTextContents(), ['Svarsmodell', 'Inbäddningsmodell']);
        assert.deepEqual(await page.locator('.model-meta').allTextContents(), ['4,0 GB · delvis hämtad (1,5 GB)', '700 MB · saknas']);
        assert.equal(
          await page.locator('.welcome-line').first().innerText(),
          'Dator: Grafikkort: Radeon RX 7600 (8,0 GB). Tavro använder det för snabba svar.',
        );
        assert.equal(
          await page.locator('.welcome-line').nth(1).innerText(),
          'Att hämta: 3,0 GB · Ledigt på disken: 40,0 GB · Sparas i: /home/anna/.local/share/tavro/models',
        );
        assert.equal(await page.getByRole('button', { name: 'Jag har filen redan – importera…' }).count(), 2);
        assert.equal(await page.getByRole('button', { name: 'Fortsätt hämtningen' }).isEnabled(), true);
        // The layer lies over the whole page, sidebar included.
        assert.equal(await page.evaluate(() => !!document.elementFromPoint(5, 5).closest('.welcome-layer')), true);
        await session.shot(page, `welcome-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);
      });
    });
  }

  test('the settings and the palette open over it with their keys', async () => {
    await withPage({ replies: firstStart() }, async (page) => {
      await page.getByRole('heading', { name: 'Välkommen till Tavro' }).waitFor();
      await page.keyboard.press('Control+,');
      const dialog = page.getByRole('dialog', { name: 'Inställningar' });
      await dialog.waitFor();
      assert.equal(await page.evaluate(() => !!document.elementFromPoint(600, 120).closest('.settings-dialog')), true);
      await dialog.getByRole('button', { name: 'Stäng' }).click();
      await page.keyboard.press('Control+k');
      await page.getByRole('dialog', { name: 'Kommandopalett' }).waitFor();
      assert.equal(await page.evaluate(() => !!document.elementFromPoint(600, 140).closest('.palette')), true);
    });
  });

  test('too little space blocks the button with the warning', async () => {
    await withPage({ replies: firstStart({ remaining_bytes: 5 * GIB, free_bytes: 5.2 * GIB }) }, async (page) => {
      await page.getByText(/^Det finns för lite ledigt diskutrymme/).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Fortsätt hämtningen' }).isDisabled(), true);
    });
  });

  test('a download shows its progress, cancels, and the screen goes once the models are ready', async () => {
    await withPage({ replies: firstStart() }, async (page) => {
      await page.getByRole('button', { name: 'Fortsätt hämtningen' }).click();
      await page.getByRole('button', { name: 'Avbryt' }).waitFor();
      assert.deepEqual(await invoked(page, 'download_models'), [{}]);
      assert.equal(await page.getByRole('button', { name: 'Jag har filen redan – importera…' }).count(), 0);
      await dispatch(page, 'tavro-event', { type: 'model_progress', id: 'svar', phase: 'download', done: 2 * GIB, total: 4 * GIB });
      await page.getByText('Hämtar 2,0 GB / 4,0 GB').waitFor();
      assert.equal(await page.locator('.model-progress .progress-fill').evaluate((e) => e.style.width), '50%');
      await dispatch(page, 'tavro-event', { type: 'model_progress', id: 'svar', phase: 'verify', done: GIB, total: 4 * GIB });
      await page.getByText('Kontrollerar 1,0 GB / 4,0 GB').waitFor();
      await session.shot(page, 'welcome-busy');
      await page.getByRole('button', { name: 'Avbryt' }).click();
      await page.waitForFunction(() => window.__stubRequests.some((r) => r.cmd === 'cancel_download'));
      // Cancelling alone does not end the busy state; models_finished does.
      assert.equal(await page.getByRole('button', { name: 'Avbryt' }).count(), 1);
      await setReply(page, 'get_state', ok({ ...(await page.evaluate(() => window.__stubReplies.commands.get_state.ok)), models_ready: true }));
      await dispatch(page, 'tavro-event', { type: 'models_finished', error: null });
      await layer(page).waitFor({ state: 'detached' });
    });
  });

  test('an import through the picker, and a failed one shown on the screen', async () => {
    const replies = firstStart();
    replies.file = '/home/anna/Hämtade/svar.gguf';
    replies.commands.import_model = { err: 'filen har fel storlek' };
    await withPage({ replies }, async (page) => {
      await page.getByRole('button', { name: 'Jag har filen redan – importera…' }).first().click();
      await page.getByRole('alert').getByText('filen har fel storlek').waitFor();
      assert.deepEqual(await invoked(page, 'import_model'), [{ id: 'svar', path: '/home/anna/Hämtade/svar.gguf' }]);
      const pick = await page.evaluate(() => window.__stubRequests.find((r) => r.kind === 'pick_file'));
      assert.deepEqual(pick.filters, [{ name: 'GGUF', extensions: ['gguf'] }]);
      assert.equal(await page.getByRole('button', { name: 'Fortsätt hämtningen' }).count(), 1);
    });
  });

  test('the licence link goes to the desktop and the page stays', async () => {
    await withPage({ replies: firstStart() }, async (page) => {
      const url = page.url();
      await page.getByRole('link', { name: 'Apache 2.0' }).first().click();
      await page.waitForFunction(() => window.__stubRequests.some((r) => r.kind === 'open_url'));
      const opened = await page.evaluate(() => window.__stubRequests.filter((r) => r.kind === 'open_url'));
      assert.deepEqual(opened, [{ kind: 'open_url', url: 'https://example.org/svar/licens' }]);
      assert.equal(page.url(), url);
      // A licence address that is not a web address is shown as text, never as a link.
      assert.equal(await page.locator('.model-license a').count(), 1);
    });
  });

  test('a models status that fails at the first start shows in the chat alert', async () => {
    const replies = firstStart();
    replies.commands.models_status = { err: 'modellmappen går inte att läsa' };
    await withPage({ replies }, async (page) => {
      await page.getByRole('alert').getByText('modellmappen går inte att läsa').waitFor();
      assert.equal(await layer(page).count(), 0);
    });
  });
});
