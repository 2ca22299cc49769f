// The update dialog in headless Chromium through the stub host: the offer with its notes,
// the download with and without a percentage, the failure line, and the clicks and keys
// that must not act.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { coreReplies } from './fixtures.mjs';
import { accessibilityViolations, dispatch, invoked, nextFrame, setReply } from './harness.mjs';
import { NO_DIST, pageSession } from './session.mjs';

const ok = (value) => ({ ok: value });
const NOTES = 'Snabbare sökning i stora bibliotek.\nStöd för OpenDocument-presentationer.\n\nRättade fel vid omstart.';

function replies(notes = NOTES) {
  return coreReplies({}, {
    check_update: ok({ version: '0.4.0', current: '0.3.0', notes }),
    install_update: { err: 'hämtningen misslyckades: anslutningen bröts' },
  });
}

// The error colour of each theme, as the browser computes it.
const ERROR_RGB = { light: 'rgb(205, 43, 49)', dark: 'rgb(255, 123, 114)' };

describe('the update dialog', { skip: NO_DIST }, () => {
  const session = pageSession();
  const { withPage } = session;
  const dialog = (page) => page.getByRole('dialog', { name: 'En ny version av Tavro finns' });
  const button = (page, name) => dialog(page).getByRole('button', { name });
  const bar = (page) => dialog(page).getByRole('progressbar');
  // The fill's share of the track, in percent.
  const fillShare = (page) =>
    page.evaluate(() => {
      const track = document.querySelector('.update-progress');
      return Math.round((100 * track.firstElementChild.getBoundingClientRect().width) / track.getBoundingClientRect().width);
    });

  for (const scheme of ['light', 'dark']) {
    test(`offer, download and failure in the ${scheme} theme`, async () => {
      await withPage({ scheme, replies: replies() }, async (page) => {
        await dialog(page).waitFor();
        assert.equal(
          await dialog(page).locator('#update-body').textContent(),
          'Tavro 0.4.0 finns att hämta. Du har 0.3.0. Vill du uppdatera nu?',
        );
        assert.equal(await dialog(page).locator('.update-notes .eyebrow').textContent(), 'Nyheter');
        assert.equal(await dialog(page).locator('.update-notes-text').innerText(), NOTES);
        assert.equal(await bar(page).count(), 0);
        await session.shot(page, `update-offer-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);

        await page.evaluate(() => window.__stubHold('install_update'));
        await button(page, 'Uppdatera nu').click();
        await bar(page).waitFor();
        for (const name of ['Senare', 'Uppdatera nu']) assert.equal(await button(page, name).isDisabled(), true);

        // No length announced: the sliding bar, 40 % of the track, and the plain line.
        await dispatch(page, 'tavro-update-progress', { downloaded: 65536, total: null });
        await nextFrame(page);
        assert.equal(await bar(page).getAttribute('aria-valuenow'), null);
        assert.equal(await fillShare(page), 40);
        assert.equal(await dialog(page).locator('.update-download-text').textContent(), 'Hämtar uppdateringen…');
        await session.shot(page, `update-indeterminate-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);

        await dispatch(page, 'tavro-update-progress', { downloaded: 4_200_000, total: 10_000_000 });
        await nextFrame(page);
        assert.deepEqual(
          await bar(page).evaluate((el) => ['aria-valuemin', 'aria-valuemax', 'aria-valuenow'].map((a) => el.getAttribute(a))),
          ['0', '100', '42'],
        );
        assert.equal(await fillShare(page), 42);
        assert.equal(await dialog(page).locator('.update-download-text').textContent(), 'Hämtar uppdateringen… 42 %');
        await session.shot(page, `update-percent-${scheme}`);

        await page.evaluate(() => window.__stubRelease('install_update'));
        const failure = dialog(page).getByRole('alert');
        await failure.waitFor();
        assert.equal(
          await failure.textContent(),
          'Uppdateringen gick inte att genomföra: hämtningen misslyckades: anslutningen bröts',
        );
        assert.equal(await failure.evaluate((el) => getComputedStyle(el).color), ERROR_RGB[scheme]);
        assert.equal(await bar(page).count(), 0);
        for (const name of ['Senare', 'Uppdatera nu']) assert.equal(await button(page, name).isDisabled(), false);
        // The chat's own alert stays empty: the failure has one place.
        assert.equal(await page.locator('.chat-alert').count(), 0);
        await session.shot(page, `update-failed-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);
      });
    });
  }

  test('no notes, no box; the backdrop, Escape and a stray Enter do nothing; "Senare" closes', async () => {
    await withPage({ replies: replies(null) }, async (page) => {
      await dialog(page).waitFor();
      assert.equal(await dialog(page).locator('.update-notes').count(), 0);
      assert.deepEqual(
        await dialog(page).getByRole('button').allTextContents(),
        ['Senare', 'Uppdatera nu'],
      );
      // The dialog holds the focus, not one of its buttons.
      assert.equal(await dialog(page).evaluate((el) => document.activeElement === el), true);
      await page.keyboard.press('Enter');
      await page.keyboard.press('Escape');
      await page.mouse.click(10, 10);
      await nextFrame(page);
      assert.equal(await dialog(page).count(), 1);
      assert.deepEqual(await invoked(page, 'install_update'), []);

      await button(page, 'Senare').click();
      await dialog(page).waitFor({ state: 'detached' });
      assert.deepEqual(await invoked(page, 'install_update'), []);
      assert.equal((await invoked(page, 'check_update')).length, 1);
    });
  });

  test('a second attempt after a failure shows the core\'s answer, and the focus stays in the dialog', async () => {
    await withPage({ replies: replies('') }, async (page) => {
      await dialog(page).waitFor();
      assert.equal(await dialog(page).locator('.update-notes').count(), 0);
      await button(page, 'Uppdatera nu').click();
      await dialog(page).getByRole('alert').waitFor();
      assert.equal(await dialog(page).evaluate((el) => el.contains(document.activeElement)), true);
      await setReply(page, 'install_update', { err: 'Ingen uppdatering väntar.' });
      await button(page, 'Uppdatera nu').click();
      await dialog(page).getByText('Uppdateringen gick inte att genomföra: Ingen uppdatering väntar.').waitFor();
      assert.equal((await invoked(page, 'install_update')).length, 2);
    });
  });
});
