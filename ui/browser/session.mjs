// One loopback server and one Chromium for a file of browser tests, started before its
// first test and stopped after its last; `open` gives a fresh page with the stub host.

import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { launchBrowser, openPage, serveDist } from './harness.mjs';

export const dist = process.env.TAVRO_UI_DIST_DIR;
export const shots = process.env.TAVRO_UI_SHOTS_DIR || join(tmpdir(), 'tavro-page-screenshots');
export const NO_DIST = !dist && 'TAVRO_UI_DIST_DIR is not set';

export function pageSession() {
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
  return {
    open: (options) => openPage(browser.context, server.url, options),
    shot: (page, name) => page.screenshot({ path: join(shots, `${name}.png`) }),
  };
}
