// The page against the real program: the program's loopback test host serves the
// command router, and one scenario runs end to end. CMake hands the host's path in
// TAVRO_PAGE_TEST_HOST once the host is built; until then the scenario is skipped.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, serveDist } from './harness.mjs';
import { relayPage, startHost } from './realHost.mjs';
import { NO_DIST, dist } from './session.mjs';

const hostPath = process.env.TAVRO_PAGE_TEST_HOST;
const skip = NO_DIST || (!hostPath && 'the loopback test host is not built (TAVRO_PAGE_TEST_HOST is not set)');

describe('the page against the real program', { skip }, () => {
  let server;
  let browser;
  let host;
  let root;
  before(async () => {
    server = await serveDist(dist);
    browser = await launchBrowser();
    host = await startHost(hostPath);
    root = mkdtempSync(join(tmpdir(), 'tavro-page-root-'));
    writeFileSync(join(root, 'faktura.txt'), 'Fakturan ska betalas inom 30 dagar.\n\nPriset är 500 kronor per månad.\n');
  });
  after(async () => {
    await browser?.close();
    await server?.close();
    await host?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('chooses the fixture root, rescans, asks, streams and opens a citation', async () => {
    // The host answers only requests that carry this run's token.
    const refused = await fetch(`http://127.0.0.1:${host.port}/invoke`, {
      method: 'POST',
      body: JSON.stringify({ cmd: 'product_name', args: {} }),
    });
    assert.equal(refused.status, 403);

    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
    });
    const relay = await relayPage(page, host, { folder: root, confirm: true });
    try {
      await page.goto(server.url, { waitUntil: 'load' });
      await page.getByRole('button', { name: 'Välj mapp…' }).first().click();
      // The rescan the choice starts ends with its job event and the document indexed.
      const deadline = Date.now() + 120_000;
      while (!relay.delivered.includes('tavro-job-finished') && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 200));
      }
      assert.ok(relay.delivered.includes('tavro-job-finished'), 'the rescan did not finish');
      const docs = await host.invoke('list_documents', {});
      assert.deepEqual(docs.ok.map((d) => [d.rel_path, d.status]), [['faktura.txt', 'indexed']]);

      const composer = page.getByRole('textbox', { name: 'Ställ en fråga om dina dokument…' });
      await composer.fill('När ska fakturan betalas?');
      await composer.press('Enter');
      // Tokens arrive while the answer is made; the finished answer lists its sources.
      await page.locator('.msg-assistant .answer').last().waitFor();
      await page.locator('.sources').waitFor({ timeout: 120_000 });
      const answer = await page.locator('.msg-assistant .answer').last().innerText();
      assert.match(answer, /30 dagar/);

      await page.locator('.answer .cite').first().click();
      const panel = page.getByRole('dialog', { name: 'Källa' });
      await panel.getByText(/Fakturan ska betalas inom 30 dagar/).first().waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await relay.stop();
      await page.close();
    }
  });

  test("shows the fixture root's real tree, toggles a folder and rescans", { todo: 'written with the host' }, () => {});
  test("shows the documents' badges as the core reports them", { todo: 'written with the host' }, () => {});
  test('shows the welcome screen for missing model files', { todo: 'written with the host' }, () => {});
  test('shows the status view over the real status report', { todo: 'written with the host and the status report' }, () => {});
});
