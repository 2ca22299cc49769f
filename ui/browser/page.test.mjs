// The built page in headless Chromium, with the stub host in place of the program: it
// loads cleanly under the program's content-security policy, its theme follows the
// system's colour scheme and the stored choice, and it is photographed in both themes.
//
// Environment: TAVRO_UI_DIST_DIR (the build folder, required), TAVRO_UI_SHOTS_DIR (where
// the screenshots go; the system's temporary folder when unset).

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, serveDist } from './harness.mjs';

const dist = process.env.TAVRO_UI_DIST_DIR;
const shots = process.env.TAVRO_UI_SHOTS_DIR || join(tmpdir(), 'tavro-page-screenshots');

describe('the built page', { skip: !dist && 'TAVRO_UI_DIST_DIR is not set' }, () => {
  let server;
  let browser;

  before(async () => {
    server = await serveDist(dist);
    browser = await launchBrowser();
    mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  async function open(options) {
    return openPage(browser.context, server.url, options);
  }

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
        await page.screenshot({ path: join(shots, `page-${scheme}.png`) });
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
