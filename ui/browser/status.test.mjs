// The status view in headless Chromium through the stub host: loading, the cards, the
// copy read back from the clipboard, clearing, the banner and the way back.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { coreReplies } from './fixtures.mjs';
import { accessibilityViolations, dispatch, invoked, setReply } from './harness.mjs';
import { NO_DIST, pageSession } from './session.mjs';

const ok = (value) => ({ ok: value });
const MIB = 1024 * 1024;

export function report(over = {}) {
  return {
    generated_ms: Date.UTC(2026, 2, 14, 9, 30),
    version: '0.3.0',
    root: '/home/anna/Dokument',
    health: [
      { level: 'ok', text: 'Allt fungerar.' },
      { level: 'warn', text: '2 dokument kunde inte läsas.' },
    ],
    documents: {
      total: 1234,
      by_status: [
        ['error', 2],
        ['indexed', 1230],
        ['queued', 2],
      ],
      by_type: Array.from({ length: 14 }, (_, i) => [`t${i}`, 100 - i * 5]),
      chunks: 45678,
      vectors: 45678,
      errors: [{ path: 'avtal/trasig.pdf', message: 'filen är skadad' }],
      last_scan: null,
      watch_state: 'active',
    },
    disk: {
      items: [
        { key: 'db', label: 'Databasen', bytes: 120 * MIB, path: '/home/anna/.local/share/tavro/tavro.db' },
        { key: 'models', label: 'Modeller', bytes: 5000 * MIB, path: '/home/anna/.local/share/tavro/models' },
        { key: 'logs', label: 'Loggar', bytes: 2048, path: '/home/anna/.local/share/tavro/logs' },
      ],
      total_bytes: 5120 * MIB + 2048,
      free_bytes: 40 * 1024 * MIB,
    },
    conversations: { conversations: 4, questions: 31, memories: 3, memory_oldest_ms: Date.UTC(2026, 1, 1, 8, 0), memory_last_used_ms: null, turn_vectors: 62 },
    engine: { embedding: 'ready', generation: 'stopped', embedding_device: 'Vulkan0', generation_device: '', message: '' },
    performance: {
      samples: 3,
      median_tokens_per_sec: 12.34,
      median_first_token_ms: 850,
      recent: [
        { tokens_per_sec: 14.1, created_ms: Date.UTC(2026, 2, 14, 9, 20) },
        { tokens_per_sec: 12.3, created_ms: Date.UTC(2026, 2, 14, 9, 10) },
        { tokens_per_sec: 0.4, created_ms: Date.UTC(2026, 2, 14, 9, 0) },
      ],
    },
    ...over,
  };
}

describe('the status view', { skip: NO_DIST }, () => {
  const session = pageSession();
  const { withPage } = session;
  const replies = (rep = report()) =>
    coreReplies({}, { get_status: ok(rep), status_text: ok('Tavro 0.3.0\nStatus: Allt fungerar.\n'), clear_temp_files: ok([1, 2048]), open_data_dir: ok(null) });
  const openStatus = (page) => page.locator('.sidebar-footer').getByRole('button', { name: 'Status' }).click();

  for (const scheme of ['light', 'dark']) {
    test(`a full report in the ${scheme} theme`, async () => {
      await withPage({ scheme, replies: replies() }, async (page) => {
        await openStatus(page);
        await page.locator('.status-card').first().waitFor();
        assert.match(await page.locator('.status-health').getAttribute('class'), /status-health-warn/);
        assert.equal(await page.locator('.status-bar-label').filter({ hasText: /^\.t/ }).count(), 10);
        const facts = await page.locator('.status-fact').evaluateAll((fs) => fs.map((f) => f.innerText.replace(/\s+/g, ' ')));
        assert.ok(facts.includes('Senaste skanning –'), facts.join('|'));
        assert.ok(facts.includes('Inbäddningsmodell igång · Vulkan0'), facts.join('|'));
        assert.ok(facts.includes('Svarsmodell avstängd (startar vid behov)'), facts.join('|'));
        const grouped = await page.evaluate(() => new Intl.NumberFormat('sv-SE').format(1230));
        assert.equal(await page.locator('.status-chips').innerText(), `fel 2\nindexerade ${grouped}\nväntar 2`);
        assert.equal(await page.locator('.status-figure .status-big').first().textContent(), '12,3');
        const recent = await page.locator('.recent-bar').evaluateAll((bs) => bs.map((b) => b.style.height));
        assert.equal(recent[0], '6%');
        assert.equal(recent[2], '100%');
        assert.match(await page.locator('.recent-bar').first().getAttribute('title'), /^0,4 tokens\/s · /);
        assert.match(await page.locator('.status-generated').textContent(), /^Avläst .+\. Diskstorlekar mäts/);
        await session.shot(page, `status-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);
      });
    });
  }

  test('loading, then the old report kept while the new one loads; back to the chat', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await page.evaluate(() => window.__stubHold('get_status'));
      await openStatus(page);
      await page.getByText('Läser av status…').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Kopiera statusrapport' }).isDisabled(), true);
      await page.evaluate(() => window.__stubRelease('get_status'));
      await page.locator('.status-card').first().waitFor();
      // The chat stays beneath, out of reach.
      assert.equal(await page.locator('.chat').getAttribute('aria-hidden'), 'true');
      assert.equal(await page.locator('.chat').evaluate((e) => e.inert), true);
      await page.getByRole('button', { name: 'Tillbaka till chatten' }).click();
      await page.getByRole('textbox', { name: 'Ställ en fråga om dina dokument…' }).waitFor();
      await page.evaluate(() => window.__stubHold('get_status'));
      await openStatus(page);
      await page.locator('.status-card').first().waitFor();
      assert.equal(await page.getByRole('button', { name: 'Uppdatera' }).isDisabled(), true);
      await page.evaluate(() => window.__stubRelease('get_status'));
      await page.waitForFunction(() => !document.querySelector('.status-actions button:last-child').disabled);
    });
  });

  test('a copy is read back from the clipboard and shows the tick', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await openStatus(page);
      await page.getByRole('button', { name: 'Kopiera statusrapport' }).click();
      await page.getByRole('button', { name: 'Kopierad' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Tavro 0.3.0\nStatus: Allt fungerar.\n');
    });
  });

  test('clearing notes what went and reloads; a failure shows in the banner over the report', async () => {
    await withPage({ replies: replies(report({ performance: { samples: 0, median_tokens_per_sec: null, median_first_token_ms: null, recent: [] } })) }, async (page) => {
      await openStatus(page);
      await page.getByText('Inga mätningar än. Ställ en fråga så visas hastigheten här.').waitFor();
      assert.equal(await page.locator('.recent-bar').count(), 0);
      await page.getByRole('button', { name: 'Rensa loggar och temporära filer' }).click();
      await page.getByText('Rensade 1 fil (2 kB).').waitFor();
      assert.equal((await invoked(page, 'get_status')).length, 2);
      await setReply(page, 'open_data_dir', { err: 'ingen filhanterare hittades' });
      await page.getByRole('button', { name: 'Öppna datamappen' }).click();
      await page.getByRole('alert').getByText('ingen filhanterare hittades').waitFor();
      assert.equal(await page.locator('.status-card').count() > 0, true);
      await session.shot(page, 'status-banner');
    });
  });

  // The root's drive fails, then reads again: the open view, the watch line and the
  // sidebar's note say the same of the root, and follow its return by themselves.
  test('the root away and back: the view and the watch state follow the watch events', async () => {
    const AWAY = 'Dokumentmappen går inte att nå just nu (frånkopplad disk eller flyttad mapp).';
    const UNREADABLE = 'rotmappen kan inte läsas';
    const awayReport = report({
      health: [{ level: 'warn', text: AWAY }],
      documents: { ...report().documents, watch_state: 'unavailable' },
    });
    const backReport = report({
      health: [{ level: 'ok', text: 'Allt fungerar.' }],
      documents: { ...report().documents, watch_state: 'active' },
    });
    const away = coreReplies(
      { root_available: false, watch_state: 'unavailable', watch_message: UNREADABLE },
      { get_status: ok(awayReport) },
    );
    await withPage({ replies: away }, async (page) => {
      const fact = (label) =>
        page.locator('.status-fact').filter({ hasText: label }).evaluate((f) => f.innerText.replace(/\s+/g, ' '));
      const watchLine = () => page.locator('.watch-text').innerText();
      await openStatus(page);
      await page.locator('.status-health').getByText(AWAY).waitFor();
      assert.match(await page.locator('.status-health').getAttribute('class'), /status-health-warn/);
      assert.equal(await fact('Filbevakning'), 'Filbevakning otillgänglig');
      assert.equal(await watchLine(), `Bevakning: otillgänglig – ${UNREADABLE}`);
      await page.locator('.root-missing').waitFor();
      await session.shot(page, 'status-root-away');

      await setReply(page, 'get_state', ok({ ...away.commands.get_state.ok, root_available: true, watch_state: 'active', watch_message: '' }));
      await setReply(page, 'get_status', ok(backReport));
      await dispatch(page, 'tavro-event', { type: 'watch', state: 'active', message: '' });
      await page.locator('.status-health').getByText('Allt fungerar.').waitFor();
      assert.match(await page.locator('.status-health').getAttribute('class'), /status-health-ok/);
      assert.equal(await page.locator('.status-health').getByText(AWAY).count(), 0);
      assert.equal(await fact('Filbevakning'), 'Filbevakning aktiv');
      await page.waitForFunction(() => document.querySelector('.watch-text')?.innerText === 'Bevakning: aktiv');
      assert.equal(await page.locator('.root-missing').count(), 0);
      assert.equal((await invoked(page, 'get_status')).length, 2);
      assert.deepEqual(await accessibilityViolations(page), []);
    });
  });

  test('a first load that fails shows its banner alone, without the loading line', async () => {
    await withPage({ replies: coreReplies({}, { get_status: { err: 'databasen är låst' } }) }, async (page) => {
      await openStatus(page);
      await page.getByRole('alert').getByText('databasen är låst').waitFor();
      assert.equal(await page.getByText('Läser av status…').count(), 0);
      await setReply(page, 'get_status', ok(report()));
      await page.getByRole('button', { name: 'Uppdatera' }).click();
      await page.locator('.status-card').first().waitFor();
      assert.equal(await page.getByRole('alert').count(), 0);
    });
  });
});
