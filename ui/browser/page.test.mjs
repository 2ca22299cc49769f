// The built page in headless Chromium, with the stub host in place of the program: it
// loads cleanly under the program's content-security policy, its theme follows the
// system's colour scheme and the stored choice, and it is photographed in both themes.
//
// Environment: TAVRO_UI_DIST_DIR (the build folder, required), TAVRO_UI_SHOTS_DIR (where
// the screenshots go; the system's temporary folder when unset).

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { NO_DIST, pageSession } from './session.mjs';

describe('the built page', { skip: NO_DIST }, () => {
  const session = pageSession();
  const open = (options) => session.open(options);

  const theme = (page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  const token = (page, name) =>
    page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

  for (const [scheme, voidColour] of [
    ['light', '#fff'],
    ['dark', '#0c0d0e'],
  ]) {
    test(`loads cleanly with a ${scheme} system scheme and nothing stored`, async () => {
      const { page, fonts, problems } = await open({ scheme });
      try {
        assert.equal(await theme(page), scheme);
        assert.equal(await token(page, '--void'), voidColour);
        assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), scheme);
        assert.equal(await page.title(), 'Tavro');
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'sv');
        assert.match(await page.evaluate(() => getComputedStyle(document.body).fontFamily), /^Inter\b/);
        assert.deepEqual(fonts.sort(), ['Inter:loaded', 'JetBrains Mono:loaded']);
        // The skeleton of the shell: a sidebar beside the main area, filling the window.
        const boxes = await page.evaluate(() =>
          ['.app-shell', '.sidebar', '.main'].map((s) => {
            const r = document.querySelector(s)?.getBoundingClientRect();
            return r && [Math.round(r.x), Math.round(r.width), Math.round(r.height)];
          }),
        );
        assert.deepEqual(boxes, [
          [0, 1200, 780],
          [0, 288, 780],
          [288, 912, 780],
        ]);
        await session.shot(page, `page-${scheme}`);
        assert.deepEqual(await problems(), []);
      } finally {
        await page.close();
      }
    });
  }

  test('follows the system scheme at once while nothing is stored', async () => {
    const { page, problems } = await open({ scheme: 'light' });
    try {
      assert.equal(await theme(page), 'light');
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
      assert.deepEqual(await problems(), []);
    } finally {
      await page.close();
    }
  });

  for (const [stored, scheme, expected] of [
    ['dark', 'light', 'dark'],
    ['light', 'dark', 'light'],
    ['blue', 'dark', 'dark'],
    ['blue', 'light', 'light'],
  ]) {
    test(`a stored "${stored}" under a ${scheme} system shows ${expected}`, async () => {
      const { page, problems } = await open({ stored, scheme });
      try {
        assert.equal(await theme(page), expected);
        assert.deepEqual(await problems(), []);
      } finally {
        await page.close();
      }
    });
  }

  test('a stored choice does not follow the system', async () => {
    const { page, problems } = await open({ stored: 'dark', scheme: 'dark' });
    try {
      await page.emulateMedia({ colorScheme: 'light' });
      // Give a change listener, were there one, its turn.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
      assert.equal(await theme(page), 'dark');
      assert.deepEqual(await problems(), []);
    } finally {
      await page.close();
    }
  });

  // Sizes of the base styles, measured on a sample of every component, which is also
  // photographed in both themes for a person to look at.
  const specimen = readFileSync(new URL('./specimen.html', import.meta.url), 'utf8');
  for (const scheme of ['light', 'dark']) {
    test(`draws the base styles at their sizes in the ${scheme} theme`, async () => {
      const { page, problems } = await open({ scheme });
      try {
        await page.evaluate((html) => {
          document.querySelector('.main').innerHTML = html;
        }, specimen);
        const size = (sel) =>
          page.evaluate((s) => {
            // Layout sizes, which a running animation's rotation does not change.
            const e = document.querySelector(s);
            return [e.offsetWidth, e.offsetHeight];
          }, sel);
        const style = (sel, prop) =>
          page.evaluate(([s, p]) => getComputedStyle(document.querySelector(s))[p], [sel, prop]);
        assert.equal((await size('#s-btn'))[1], 32);
        assert.equal((await size('#s-btn-sm'))[1], 26);
        assert.equal(await style('#s-btn', 'borderRadius'), '6px');
        assert.equal(await style('#s-btn-off', 'opacity'), '0.4');
        assert.equal(await style('#s-btn-off', 'pointerEvents'), 'none');
        assert.equal((await size('#s-input'))[1], 32);
        assert.deepEqual(await size('#s-switch'), [30, 18]);
        assert.equal((await size('#s-badge'))[1], 20);
        assert.deepEqual(await size('#s-dot'), [6, 6]);
        assert.equal((await size('#s-progress'))[1], 4);
        assert.deepEqual(await size('#s-spinner'), [14, 14]);
        assert.equal((await size('#s-kbd'))[1], 18);
        assert.match(await style('#s-kbd', 'fontFamily'), /^"?JetBrains Mono/);
        await page.focus('#s-input');
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.match(await style('#s-input', 'boxShadow'), /0px 0px 0px 3px$/);
        await session.shot(page, `styles-${scheme}`);
        assert.deepEqual(await problems(), []);
      } finally {
        await page.close();
      }
    });
  }

  test('the policy is enforced, so a clean load means something', async () => {
    const { page, problems } = await open();
    try {
      const ran = await page.evaluate(async () => {
        const s = document.createElement('script');
        s.textContent = 'window.__inline = true';
        document.head.append(s);
        await fetch('/index.html').catch(() => {});
        return window.__inline === true;
      });
      assert.equal(ran, false);
      const found = (await problems()).filter((p) => p.startsWith('policy violation'));
      assert.ok(found.some((p) => p.startsWith('policy violation: script-src')), found.join('\n'));
      assert.ok(found.some((p) => p.startsWith('policy violation: connect-src')), found.join('\n'));
    } finally {
      await page.close();
    }
  });
});
