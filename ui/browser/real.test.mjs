// The page against the real program: the program's loopback test host serves the
// command router, and the scenarios run end to end on fixture roots of real files.
// CMake hands the host's path in TAVRO_PAGE_TEST_HOST once the host is built; until
// then the scenarios are skipped.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, serveDist } from './harness.mjs';
import { relayPage, startHost } from './realHost.mjs';
import { NO_DIST, dist } from './session.mjs';

const hostPath = process.env.TAVRO_PAGE_TEST_HOST;
const skip = NO_DIST || (!hostPath && 'the loopback test host is not built (TAVRO_PAGE_TEST_HOST is not set)');

const HOUR_AGO = new Date(Date.now() - 3_600_000);
const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

// A fixture root of the given files (relative path to text). Each file is dated an hour
// back: the core leaves a file changed in its last seconds waiting until it settles.
function fixtureRoot(files) {
  const root = mkdtempSync(join(tmpdir(), 'tavro-page-root-'));
  for (const [rel, text] of Object.entries(files)) {
    const path = join(root, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
    utimesSync(path, HOUR_AGO, HOUR_AGO);
  }
  return root;
}

// A one-page PDF that shows `lines` in Helvetica (Windows-1252 text, as the standard fonts
// encode it), with a correct cross-reference table.
function textPdf(lines) {
  const escape = (line) => line.replace(/[\\()]/g, (c) => `\\${c}`);
  const content = `BT /F1 12 Tf 72 770 Td 16 TL ${lines.map((l) => `(${escape(l)}) '`).join(' ')} ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
    `<< /Length ${Buffer.byteLength(content, 'latin1')} >>\nstream\n${content}\nendstream`,
  ];
  let pdf = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = Buffer.byteLength(pdf, 'latin1');
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = Buffer.byteLength(pdf, 'latin1');
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  pdf += offsets.map((at) => `${String(at).padStart(10, '0')} 00000 n \n`).join('');
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, 'latin1');
}

// The files of the badge and status scenarios' roots: one the core reads, one of a type
// it has no reader for, and one it cannot read.
const MIXED = {
  'rapport.txt': 'Kvartalsrapporten visar att intäkterna ökade med 12 procent.\n',
  'gammal.msg': 'ett gammalt meddelande från e-postprogrammet\n',
  'trasig.docx': 'det här är inget Word-dokument\n',
};

// Sizes as the page writes them: the welcome screen's, and the status view's, which
// goes down to kilobytes.
const formatSize = (bytes) =>
  bytes >= GIB ? `${(bytes / GIB).toFixed(1).replace('.', ',')} GB` : `${Math.round(bytes / MIB)} MB`;
const statusSize = (bytes) =>
  bytes >= MIB ? formatSize(bytes) : bytes === 0 ? '0 kB' : `${Math.max(1, Math.round(bytes / 1024))} kB`;
const count = (n) => new Intl.NumberFormat('sv-SE').format(n);

const TAGS = { included: 'tillagd', inherited: 'ingår', excluded: 'undantagen', none: '' };
const flatten = (nodes) => nodes.flatMap((n) => [n, ...flatten(n.children)]);

async function until(check, timeout = 60_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const result = await check();
    if (result.done || Date.now() > deadline) return result;
    await new Promise((r) => setTimeout(r, 150));
  }
}

// What the sidebar shows: each folder row's path and tag; each document row's tooltip,
// badge and badge colour; the document count.
function sidebarShown(page) {
  return page.evaluate(() => ({
    tree: [...document.querySelectorAll('.folder-row')].map((b) => [b.title, b.querySelector('.folder-tag')?.textContent ?? '']),
    docs: [...document.querySelectorAll('.doc-row')].map((r) => {
      const badge = r.querySelector('.badge');
      return [r.title, badge.textContent, /badge-(\w+)/.exec(badge.className)?.[1] ?? 'neutral'];
    }),
    count: document.querySelector('.doc-count')?.textContent,
  }));
}

// Waits until the core holds `expected` and the sidebar shows it: `tree` lists [rel,
// state] in the core's order, `docs` [rel, status, badge, colour] in the list's order,
// the status with ", unavailable" for a document that is.
async function sidebarSettles(page, host, expected) {
  const result = await until(async () => {
    const [shown, tree, docs] = await Promise.all([
      sidebarShown(page),
      host.invoke('folder_tree', {}),
      host.invoke('list_documents', {}),
    ]);
    const tip = (rel) => docs.ok.find((d) => d.rel_path === rel)?.error || rel;
    const seen = {
      core: {
        tree: flatten(tree.ok).map((n) => [n.rel, n.state]),
        docs: docs.ok.map((d) => [d.rel_path, d.status + (d.availability === 'unavailable' ? ', unavailable' : '')]),
      },
      page: shown,
    };
    const want = {
      core: { tree: expected.tree, docs: expected.docs.map(([rel, status]) => [rel, status]) },
      page: {
        tree: expected.tree.map(([rel, state]) => [rel, TAGS[state]]),
        docs: expected.docs.map(([rel, , badge, colour]) => [tip(rel), badge, colour]),
        count: String(expected.docs.length),
      },
    };
    return { seen, want, done: JSON.stringify(seen) === JSON.stringify(want) };
  });
  assert.deepEqual(result.seen, result.want);
}

// Chooses the root from the sidebar; the picker answers the fixture root.
const chooseRoot = (page) => page.getByRole('region', { name: 'Rotmapp' }).getByRole('button', { name: 'Välj mapp…' }).click();

// The commands the page sent since `from` among `names`, as [cmd, args]; each must have
// been answered without an error.
function sentSince(relay, from, names) {
  const sent = relay.invoked.slice(from).filter((c) => names.includes(c.cmd));
  for (const c of sent) assert.equal(c.reply?.err, undefined, `${c.cmd} failed`);
  return sent.map((c) => [c.cmd, c.args]);
}

// The reply the page got to its latest answered `cmd`.
const lastReply = (relay, cmd) => relay.invoked.findLast((c) => c.cmd === cmd && c.reply)?.reply.ok;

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

  // A page on a host of its own (the host options as startHost's) whose folder picker
  // answers `folder`; `body` must leave no page problem behind.
  async function withRealPage({ folder, ...hostOptions }, body) {
    const own = await startHost(hostPath, hostOptions);
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
    });
    const relay = await relayPage(page, own, { folder, confirm: true });
    try {
      await page.goto(server.url, { waitUntil: 'load' });
      await body({ page, host: own, relay });
      assert.deepEqual(problems, []);
    } finally {
      await relay.stop();
      await page.close();
      await own.close();
      if (folder) rmSync(folder, { recursive: true, force: true });
    }
  }

  test("shows the fixture root's real tree, toggles a folder and rescans", async () => {
    const root = fixtureRoot({
      'notes.txt': 'Mötet flyttas till torsdag.\n',
      'projekt/plan.txt': 'Planen är klar i maj.\n',
      'projekt/utkast/skiss.txt': 'En första skiss av planen.\n',
      'privat/dagbok.txt': 'Det regnade hela dagen.\n',
    });
    await withRealPage({ folder: root }, async ({ page, host, relay }) => {
      await chooseRoot(page);
      const notes = ['notes.txt', 'indexed', 'Klar', 'green'];
      // Files directly in the root are read; subfolders only once added.
      await sidebarSettles(page, host, {
        tree: [['privat', 'none'], ['projekt', 'none'], ['projekt/utkast', 'none']],
        docs: [notes],
      });
      assert.equal((await host.invoke('get_state', {})).ok.root, root);
      assert.equal(await page.locator('.root-name').textContent(), basename(root));
      assert.equal(await page.locator('.root-path').getAttribute('title'), root);

      const RULES = ['add_folder', 'exclude_folder', 'remove_folder', 'rescan'];
      const steps = [
        {
          click: 'projekt',
          sent: ['add_folder', { rel: 'projekt', recursive: true }],
          tree: [['privat', 'none'], ['projekt', 'included'], ['projekt/utkast', 'inherited']],
          docs: [notes, ['projekt/plan.txt', 'indexed', 'Klar', 'green'], ['projekt/utkast/skiss.txt', 'indexed', 'Klar', 'green']],
        },
        {
          click: 'projekt/utkast',
          sent: ['exclude_folder', { rel: 'projekt/utkast' }],
          tree: [['privat', 'none'], ['projekt', 'included'], ['projekt/utkast', 'excluded']],
          docs: [notes, ['projekt/plan.txt', 'indexed', 'Klar', 'green']],
        },
        {
          click: 'projekt/utkast',
          sent: ['remove_folder', { rel: 'projekt/utkast' }],
          tree: [['privat', 'none'], ['projekt', 'included'], ['projekt/utkast', 'inherited']],
          docs: [notes, ['projekt/plan.txt', 'indexed', 'Klar', 'green'], ['projekt/utkast/skiss.txt', 'indexed', 'Klar', 'green']],
        },
        {
          click: 'projekt',
          sent: ['remove_folder', { rel: 'projekt' }],
          tree: [['privat', 'none'], ['projekt', 'none'], ['projekt/utkast', 'none']],
          docs: [notes],
        },
      ];
      for (const step of steps) {
        const from = relay.invoked.length;
        await page.locator(`.folder-row[title="${step.click}"]`).click();
        await sidebarSettles(page, host, step);
        assert.deepEqual(sentSince(relay, from, RULES), [step.sent, ['rescan', {}]], step.click);
      }

      // A file added behind the page's back appears after "Skanna om".
      writeFileSync(join(root, 'nytt.txt'), 'Ett nytt dokument.\n');
      utimesSync(join(root, 'nytt.txt'), HOUR_AGO, HOUR_AGO);
      const from = relay.invoked.length;
      await page.getByRole('button', { name: 'Skanna om' }).click();
      await sidebarSettles(page, host, {
        tree: [['privat', 'none'], ['projekt', 'none'], ['projekt/utkast', 'none']],
        docs: [notes, ['nytt.txt', 'indexed', 'Klar', 'green']],
      });
      assert.deepEqual(sentSince(relay, from, RULES), [['rescan', {}]]);
    });
  });

  // A folder included while the first scan indexes: the page's rescan is kept by the core
  // and run as one more pass, so the scan shows (its line, the rescan button held) until
  // that pass has read the folder, and no error comes of it.
  test('reads a folder included during the first scan before the scan shows as done', async () => {
    const files = {};
    for (let i = 0; i < 40; i++) files[`notat${String(i).padStart(2, '0')}.txt`] = `Anteckning nummer ${i}.\n`;
    for (let i = 0; i < 6; i++) files[`arkiv/brev${i}.txt`] = `Brev nummer ${i} från arkivet.\n`;
    const root = fixtureRoot(files);
    // A model's time per text keeps the first scan indexing for some 16 s, well past the
    // page's rescan on a loaded machine: a rescan asked after the job ended is a job of
    // its own, and the first job's end, reaching the page after the rescan was sent, would
    // show the scan as done while that job still runs.
    await withRealPage({ folder: root, standin: { embedding_delay_ms: 400 } }, async ({ page, host, relay }) => {
      await chooseRoot(page);
      const indexing = await until(async () => {
        const [state, docs] = await Promise.all([host.invoke('get_state', {}), host.invoke('list_documents', {})]);
        return { state: state.ok, done: docs.ok.some((d) => d.status === 'indexed') };
      });
      assert.ok(indexing.done && indexing.state.busy, 'the first scan ended before the folder could be included');
      const from = relay.invoked.length;
      await page.locator('.folder-row[title="arkiv"]').click();

      const rescanButton = page.getByRole('button', { name: 'Skanna om' });
      const archived = async () =>
        (await host.invoke('list_documents', {})).ok.filter((d) => d.rel_path.startsWith('arkiv/') && d.status === 'indexed').length;
      const shownDone = await until(async () => ({ done: !(await rescanButton.isDisabled()) }), 120_000);
      assert.ok(shownDone.done, 'the scan never showed as done');
      assert.equal(await archived(), 6, 'the scan showed as done before the included folder was read');
      assert.equal(await page.locator('.scan-progress').count(), 0);
      assert.deepEqual(sentSince(relay, from, ['add_folder', 'rescan']), [
        ['add_folder', { rel: 'arkiv', recursive: true }],
        ['rescan', {}],
      ]);
      assert.equal(await page.getByRole('alert').count(), 0);
      const counted = await until(async () => ({ done: (await page.locator('.doc-count').textContent()) === '46' }));
      assert.ok(counted.done, 'the sidebar did not list every document');
    });
  });

  // A root chosen while another one's first indexing runs, as a user changes their mind:
  // from the "yes" on, the sidebar names either the old root beside its rows or the new
  // one beside its own, never the new one beside the old rows, and never the text that
  // asks for a root; it reads the new root's list whole once the root has moved.
  test('after a root change the sidebar lists the new root and never asks for one', async () => {
    const old = {};
    for (let i = 0; i < 60; i++) old[`gammal-${String(i).padStart(2, '0')}.txt`] = `Gammal anteckning nummer ${i}.\n`;
    const fresh = {};
    for (let i = 0; i < 300; i++) fresh[`ny-${String(i).padStart(3, '0')}.txt`] = `Ny anteckning nummer ${i} om budgeten.\n`;
    const oldRoot = fixtureRoot(old);
    const newRoot = fixtureRoot(fresh);
    try {
      await withRealPage({ folder: oldRoot, standin: { embedding_delay_ms: 50 } }, async ({ page, host, relay }) => {
        await chooseRoot(page);
        const indexing = await until(async () => {
          const state = (await host.invoke('get_state', {})).ok;
          return { state, done: state.status_counts.some(([status, n]) => status === 'indexed' && n >= 3) };
        });
        assert.ok(indexing.done && indexing.state.busy, 'the first indexing ended before the root could change');
        // Every change of the root's name, the count and the first row, as drawn.
        await page.evaluate(() => {
          window.__sidebarSeen = [];
          const note = () => {
            const seen = {
              root: document.querySelector('.root-name')?.textContent ?? null,
              count: document.querySelector('.doc-count')?.textContent ?? null,
              first: document.querySelector('.doc-row')?.title ?? null,
              empty: document.querySelector('.documents .sidebar-muted')?.textContent ?? null,
            };
            const last = window.__sidebarSeen.at(-1);
            if (JSON.stringify(last) !== JSON.stringify(seen)) window.__sidebarSeen.push(seen);
          };
          note();
          new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
        });
        await page.evaluate((folder) => (window.__relayReplies.folder = folder), newRoot);
        const from = relay.invoked.length;
        await page.getByRole('region', { name: 'Rotmapp' }).getByRole('button', { name: 'Byt mapp…' }).click();

        const listed = await until(async () => {
          const shown = await sidebarShown(page);
          return { shown, done: shown.count === '300' && (await page.locator('.root-name').textContent()) === basename(newRoot) };
        });
        assert.ok(listed.done, `the sidebar did not list the new root: ${JSON.stringify(listed.shown.count)}`);
        const seen = await page.evaluate(() => window.__sidebarSeen);
        const oldName = basename(oldRoot);
        const newName = basename(newRoot);
        for (const s of seen) {
          assert.notEqual(s.empty, 'Inga dokument än. Välj en rotmapp och skanna.', `asked for a root beside ${s.root}`);
          if (s.first) assert.equal(s.first.startsWith('ny-'), s.root === newName, `${s.first} listed under ${s.root}`);
        }
        assert.deepEqual([...new Set(seen.map((s) => s.root))], [oldName, newName]);
        // The root's move, the new root's whole list, then its rescan (the old root's
        // refreshes may still go out meanwhile).
        const sent = sentSince(relay, from, ['choose_root', 'list_document_changes', 'rescan']);
        const moved = sent.findIndex(([cmd]) => cmd === 'choose_root');
        const whole = sent.findIndex(([cmd, args], i) => i > moved && cmd === 'list_document_changes' && args.since === -1);
        const rescan = sent.findIndex(([cmd], i) => i > whole && cmd === 'rescan');
        assert.deepEqual(sent[moved], ['choose_root', { path: newRoot }]);
        assert.ok(moved >= 0 && whole > moved && rescan > whole, JSON.stringify(sent));
        const core = (await host.invoke('list_documents', {})).ok;
        assert.deepEqual(
          core.map((d) => d.rel_path),
          Object.keys(fresh),
        );
        assert.equal(await page.getByRole('alert').count(), 0);
      });
    } finally {
      rmSync(newRoot, { recursive: true, force: true });
    }
  });

  test("shows the documents' badges as the core reports them", async () => {
    const root = fixtureRoot({
      ...MIXED,
      'arkiv/brev.txt': 'Tack för brevet.\n',
      'avtal.pdf': textPdf(['Avtalet löper i tre år från den första mars.', 'Uppsägningstiden är sex månader.']),
    });
    await withRealPage({ folder: root }, async ({ page, host, relay }) => {
      await chooseRoot(page);
      const rest = [
        ['avtal.pdf', 'indexed', 'Klar', 'green'],
        ['gammal.msg', 'unsupported', 'Stöds inte', 'neutral'],
        ['rapport.txt', 'indexed', 'Klar', 'green'],
        ['trasig.docx', 'error', 'Fel', 'red'],
      ];
      await sidebarSettles(page, host, { tree: [['arkiv', 'none']], docs: rest });
      // The PDF is read by the program's own PDF child: its text is in the library.
      const pdf = (await host.invoke('list_documents', {})).ok.find((d) => d.rel_path === 'avtal.pdf');
      assert.ok(pdf.chunks > 0, `the PDF was indexed without text: ${JSON.stringify(pdf)}`);
      await page.locator('.folder-row[title="arkiv"]').click();
      await sidebarSettles(page, host, { tree: [['arkiv', 'included']], docs: [['arkiv/brev.txt', 'indexed', 'Klar', 'green'], ...rest] });

      // The added folder disappears: its document is kept, unavailable, until the folder
      // returns or its rule is forgotten.
      rmSync(join(root, 'arkiv'), { recursive: true });
      await page.getByRole('button', { name: 'Skanna om' }).click();
      await sidebarSettles(page, host, {
        tree: [],
        docs: [['arkiv/brev.txt', 'indexed, unavailable', 'Otillgänglig', 'red'], ...rest],
      });
      assert.deepEqual((await host.invoke('get_state', {})).ok.missing_folders, ['arkiv']);
      await page.getByText('Inga undermappar').waitFor();
      const missing = page.locator('.missing-folder');
      assert.equal(await missing.innerText(), 'arkiv – saknas\nGlöm');

      const from = relay.invoked.length;
      await missing.getByRole('button', { name: 'Glöm' }).click();
      await sidebarSettles(page, host, { tree: [], docs: rest });
      assert.deepEqual(sentSince(relay, from, ['remove_folder', 'rescan']), [['remove_folder', { rel: 'arkiv' }], ['rescan', {}]]);
      assert.equal(await missing.count(), 0);
    });
  });

  test('shows the welcome screen for missing model files', async () => {
    await withRealPage({ modelFiles: false }, async ({ page, host, relay }) => {
      const welcome = page.locator('.welcome-layer');
      await welcome.waitFor();
      const answered = await until(() => ({ done: ['models_status', 'hardware_info'].every((c) => lastReply(relay, c)) }));
      assert.ok(answered.done, 'the page asked for the models and the hardware');
      const status = lastReply(relay, 'models_status');
      const listed = status.models.filter((m) => !m.optional);
      assert.ok(listed.length > 0 && listed.length < status.models.length, 'the manifest has required and optional models');
      assert.deepEqual(listed.map((m) => m.state), listed.map(() => 'missing'));
      assert.equal(status.dir, host.models);
      assert.equal(status.remaining_bytes, listed.reduce((sum, m) => sum + m.size, 0));

      const items = await welcome.locator('.model-head').evaluateAll((hs) =>
        hs.map((h) => [h.querySelector('strong').textContent, h.querySelector('.model-meta').textContent]),
      );
      assert.deepEqual(items, listed.map((m) => [m.title, `${formatSize(m.size)} · saknas`]));
      const hardware = lastReply(relay, 'hardware_info');
      let gpu = 'Inget lämpligt grafikkort hittades (minst 6,5 GB ledigt grafikminne krävs). Tavro körs på processorn, vilket går men är betydligt långsammare.';
      if (hardware.llama_found !== true) gpu = 'Grafikkort kontrolleras när modellmotorn finns på plats.';
      else if (hardware.chosen) gpu = `Grafikkort: ${hardware.chosen.name} (${formatSize(hardware.chosen.total_mib * MIB)}). Tavro använder det för snabba svar.`;
      const want = [
        `Dator: ${gpu}`,
        `Att hämta: ${formatSize(status.remaining_bytes)} · Ledigt på disken: ${formatSize(status.free_bytes)} · Sparas i: ${host.models}`,
      ];
      const lines = await until(async () => {
        const seen = await welcome.locator('.welcome-line').allInnerTexts();
        return { seen, done: JSON.stringify(seen) === JSON.stringify(want) };
      }, 10_000);
      assert.deepEqual(lines.seen, want);

      // Downloading starts only from the button, whose state follows the free space.
      const button = welcome.getByRole('button', { name: 'Hämta modellerna' });
      const blocked = status.free_bytes < status.remaining_bytes + 256 * MIB;
      assert.equal(await button.isDisabled(), blocked);
      assert.equal(await welcome.getByText(/^Det finns för lite ledigt diskutrymme/).count(), blocked ? 1 : 0);
      assert.equal(await welcome.getByRole('button', { name: 'Jag har filen redan – importera…' }).count(), listed.length);
      await new Promise((r) => setTimeout(r, 500));
      assert.deepEqual(sentSince(relay, 0, ['download_models', 'import_model', 'cancel_download']), []);
      assert.equal((await host.invoke('models_status', {})).ok.downloading, false);
      assert.deepEqual(existsSync(host.models) ? readdirSync(host.models) : [], []);
    });
  });

  test('shows the status view over the real status report', async () => {
    const root = fixtureRoot({ ...MIXED, 'anteckningar.md': '# Anteckningar\n\nBudgeten ska vara klar i juni.\n' });
    await withRealPage({ folder: root }, async ({ page, host, relay }) => {
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await chooseRoot(page);
      await sidebarSettles(page, host, {
        tree: [],
        docs: [
          ['anteckningar.md', 'indexed', 'Klar', 'green'],
          ['gammal.msg', 'unsupported', 'Stöds inte', 'neutral'],
          ['rapport.txt', 'indexed', 'Klar', 'green'],
          ['trasig.docx', 'error', 'Fel', 'red'],
        ],
      });
      await page.locator('.sidebar-footer').getByRole('button', { name: 'Status' }).click();
      await page.locator('.status-card').first().waitFor();
      const report = lastReply(relay, 'get_status');
      const docs = report.documents;
      assert.equal(docs.total, 4);
      assert.deepEqual(docs.by_type, [['docx', 1], ['md', 1], ['msg', 1], ['txt', 1]]);
      const error = (await host.invoke('list_documents', {})).ok.find((d) => d.rel_path === 'trasig.docx').error;
      assert.deepEqual(docs.errors, [{ path: 'trasig.docx', message: error }]);

      const [docCard, diskCard, , engineCard] = await page.locator('.status-grid > .status-card').all();
      assert.equal(await docCard.locator('.status-big').textContent(), count(docs.total));
      const WORDS = { indexed: 'indexerade', queued: 'väntar', error: 'fel', unsupported: 'stöds ej', unavailable: 'otillgängliga' };
      assert.deepEqual(await docCard.locator('.status-chips .badge').allTextContents(), docs.by_status.map(([s, n]) => `${WORDS[s]} ${count(n)}`));
      const bars = (card) =>
        card.locator('.status-bar').evaluateAll((bs) =>
          bs.map((b) => [b.querySelector('.status-bar-label').textContent, b.querySelector('.status-bar-value').textContent]),
        );
      assert.deepEqual(await bars(docCard), docs.by_type.map(([t, n]) => [`.${t}`, count(n)]));

      const disk = report.disk;
      assert.ok(disk.total_bytes > 0 && disk.items.length >= 4);
      assert.equal(await diskCard.locator('.status-big').textContent(), statusSize(disk.total_bytes));
      await diskCard.getByText(`Ledigt på disken: ${formatSize(disk.free_bytes)}.`, { exact: false }).waitFor();
      assert.deepEqual(await bars(diskCard), disk.items.map((i) => [i.label, statusSize(i.bytes)]));

      const ENGINE = { stopped: 'avstängd (startar vid behov)', starting: 'startar', ready: 'igång', error: 'fel' };
      const engine = (state, device) => `${ENGINE[state]}${device ? ` · ${device}` : ''}`;
      const facts = await engineCard.locator('.status-fact').evaluateAll((fs) => fs.map((f) => f.innerText.replace(/\s+/g, ' ')));
      assert.deepEqual(facts, [
        `Inbäddningsmodell ${engine(report.engine.embedding, report.engine.embedding_device)}`,
        `Svarsmodell ${engine(report.engine.generation, report.engine.generation_device)}`,
        `Version ${report.version}`,
      ]);
      assert.equal(await page.locator('.status-error-entry').innerText(), `trasig.docx ${error}`);

      // "Kopiera" hands exactly the core's text to the bridge's clipboard.
      await page.getByRole('button', { name: 'Kopiera statusrapport' }).click();
      await page.getByRole('button', { name: 'Kopierad' }).waitFor();
      const text = lastReply(relay, 'status_text');
      assert.match(text, /^Dokument: 4 /m);
      assert.deepEqual(await page.evaluate(() => window.__relayCopies), [text]);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
    });
  });
});
