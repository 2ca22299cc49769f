// The sidebar after a root change, the page in headless Chromium against the program's
// loopback test host and the stand-in model server, run by hand after a build:
//
//   node bench/sidebar_root_bench.mjs [build]
//
// A first root of TAVRO_BENCH_OLD_FILES text files (3,000 when unset) is chosen and
// indexed at the stand-in's TAVRO_BENCH_EMBED_MS per text (4 when unset); once 300 of
// them are indexed, a root of TAVRO_BENCH_ROOT_FILES files (18,000 when unset) is chosen
// from the sidebar and the change confirmed, as a user would. From that click the core is
// asked every 100 ms for its snapshot, and the page notes every change of the sidebar's
// root name, document count and empty-list text. Printed per run: when the root moved,
// when the library held every row of the new root, when the sidebar showed them, the lag
// between the two, and how long the sidebar showed the text meant for no root while a
// root was chosen. TAVRO_BENCH_RUNS runs (3 when unset), each on a fresh data folder.

import { mkdtempSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, serveDist } from '../ui/browser/harness.mjs';
import { relayPage, startHost } from '../ui/browser/realHost.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const build = resolve(process.argv[2] || resolve(here, '../build'));
const dist = process.env.TAVRO_UI_DIST_DIR || join(build, 'ui', 'dist');
const hostPath = join(build, 'testing', 'page-test-host', 'page-test-host');
const OLD_FILES = Number(process.env.TAVRO_BENCH_OLD_FILES || 3000);
const NEW_FILES = Number(process.env.TAVRO_BENCH_ROOT_FILES || 18000);
const EMBED_MS = Number(process.env.TAVRO_BENCH_EMBED_MS || 4);
const RUNS = Number(process.env.TAVRO_BENCH_RUNS || 3);
const NO_DOCUMENTS = 'Inga dokument än. Välj en rotmapp och skanna.';
const HOUR_AGO = new Date(Date.now() - 3_600_000);

// `count` small text files directly in the root (a subfolder is read only once added),
// dated an hour back so that none waits to settle.
function writeRoot(name, count) {
  const root = mkdtempSync(join(tmpdir(), `tavro-bench-${name}-`));
  for (let i = 0; i < count; i++) {
    const file = join(root, `${name}-${i}.txt`);
    writeFileSync(file, `Anteckning ${i} om ${name}: mötet den ${(i % 28) + 1} handlade om budget nummer ${i * 7}.\n`);
    utimesSync(file, HOUR_AGO, HOUR_AGO);
  }
  return root;
}

// Runs in the page before its scripts: notes, with the wall clock, each change of what
// the sidebar shows of the root and the document list.
function watchSidebar() {
  window.__sidebarLog = [];
  let last = '';
  const note = () => {
    const seen = {
      root: document.querySelector('.root-name')?.textContent ?? null,
      count: document.querySelector('.doc-count')?.textContent ?? null,
      empty: document.querySelector('.documents .sidebar-muted')?.textContent ?? null,
      first: document.querySelector('.doc-row')?.title ?? null,
    };
    const key = JSON.stringify(seen);
    if (key !== last) {
      last = key;
      window.__sidebarLog.push({ at: Date.now(), ...seen });
    }
  };
  new MutationObserver(note).observe(document, { childList: true, subtree: true, characterData: true });
  // The page's side of each command: when it was sent and when its reply reached the page.
  window.__pageCalls = [];
  const handler = window.webkit.messageHandlers.tavro;
  const post = handler.postMessage.bind(handler);
  window.__listGot = [];
  handler.postMessage = (request) => {
    const sent = Date.now();
    return post(request).then((reply) => {
      if (request.cmd === 'list_document_changes') window.__listGot.push({ since: request.args.since, at: Date.now() });
      window.__pageCalls.push([sent, `page got ${request.cmd} ${JSON.stringify(request.args ?? {})} after ${Date.now() - sent} ms`]);
      return reply;
    });
  };
}

const listed = (state) => state.status_counts.reduce((n, [, count]) => n + count, 0);

async function until(check, timeout, every = 100) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await check()) return true;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, every));
  }
}

// With TAVRO_BENCH_TRACE set, every command the page sent and every event it was handed
// from the click on, with their times, to find where the time goes.
function traced(host, trace, answered) {
  const stamp = () => Date.now();
  return {
    ...host,
    async invokeText(cmd, args) {
      const sent = stamp();
      const text = await host.invokeText(cmd, args);
      const reply = JSON.parse(text);
      const size = cmd === 'list_document_changes' ? ` rows ${reply.ok?.rows?.length} removed ${reply.ok?.removed?.length} full ${reply.ok?.full}` : '';
      trace.push([sent, `${cmd} ${JSON.stringify(args)} answered after ${stamp() - sent} ms${size}`]);
      if (cmd === 'list_document_changes') answered.push({ since: args.since, at: stamp() });
      return text;
    },
    async events(signal) {
      const events = await host.events(signal);
      for (const e of events) {
        if (e.name !== 'tavro-event' || e.payload.type !== 'index_progress' || e.payload.done % 500 === 0) {
          trace.push([stamp(), `event ${e.name} ${JSON.stringify(e.payload).slice(0, 120)}`]);
        }
      }
      return events;
    },
  };
}

async function run(browser, url, oldRoot, newRoot) {
  const host = await startHost(hostPath, { standin: { embedding_delay_ms: EMBED_MS } });
  const page = await browser.context.newPage();
  const trace = [];
  const answered = [];
  const relay = await relayPage(page, traced(host, trace, answered), { folder: oldRoot, confirm: true });
  await page.addInitScript(watchSidebar);
  try {
    await page.goto(url, { waitUntil: 'load' });
    await page.getByRole('region', { name: 'Rotmapp' }).getByRole('button', { name: 'Välj mapp…' }).click();
    const indexing = await until(async () => {
      const state = (await host.invoke('get_state', {})).ok;
      return state.status_counts.some(([status, n]) => status === 'indexed' && n >= 300);
    }, Number(process.env.TAVRO_BENCH_WAIT_MS || 120_000), 50);
    if (!indexing) throw new Error(`the first root was not indexing after 120 s: ${JSON.stringify((await host.invoke('get_state', {})).ok)}`);
    await page.evaluate((folder) => (window.__relayReplies.folder = folder), newRoot);

    const clicked = Date.now();
    await page.getByRole('region', { name: 'Rotmapp' }).getByRole('button', { name: 'Byt mapp…' }).click();
    let moved = null;
    let held = null;
    await until(async () => {
      const state = (await host.invoke('get_state', {})).ok;
      const now = Date.now();
      if (moved == null && state.root === newRoot) moved = now;
      if (held == null && state.root === newRoot && listed(state) === NEW_FILES) held = now;
      return held != null;
    }, 120_000);
    const name = basename(newRoot);
    const shownAll = (log) => log.find((e) => e.root === name && e.count === String(NEW_FILES));
    await until(async () => shownAll(await page.evaluate(() => window.__sidebarLog)), 60_000, 50);
    const log = await page.evaluate(() => window.__sidebarLog);
    const shown = shownAll(log)?.at ?? null;
    // The harness's own share: from the host's answer to the list that completed the
    // sidebar until the page had it (in the program the window hands the page the text).
    const got = (await page.evaluate(() => window.__listGot)).filter((g) => g.at <= (shown ?? Infinity)).at(-1);
    const hostAnswer = got && answered.findLast((a) => a.since === got.since && a.at <= got.at);
    const transit = got && hostAnswer ? got.at - hostAnswer.at : null;
    // Every stretch after the click in which the sidebar named a root beside the text
    // meant for none; the sidebar as it stood at the click opens the first.
    const atClick = log.findLastIndex((e) => e.at <= clicked);
    const since = log.slice(Math.max(0, atClick)).map((e) => ({ ...e, at: Math.max(e.at, clicked) }));
    let wrong = 0;
    let wrongFrom = null;
    let wrongFirst = null;
    let wrongLast = null;
    for (const e of [...since, { at: Date.now(), root: null, empty: null }]) {
      const isWrong = e.root != null && e.empty === NO_DOCUMENTS;
      if (isWrong && wrongFrom == null) {
        wrongFrom = e.at;
        wrongFirst ??= e.at;
      } else if (!isWrong && wrongFrom != null) {
        wrong += e.at - wrongFrom;
        wrongLast = e.at;
        wrongFrom = null;
      }
    }
    if (process.env.TAVRO_BENCH_TRACE) {
      const calls = await page.evaluate(() => window.__pageCalls);
      const lines = [...trace.map(([at, text]) => [at, text]), ...calls, ...log.map((e) => [e.at, `sidebar ${e.root} ${e.count} ${e.first ?? ''} ${e.empty ?? ''}`])];
      lines.push([moved, 'core: root moved'], [held, 'core: every row listed']);
      for (const [at, text] of lines.sort((a, b) => a[0] - b[0])) {
        if (at >= clicked - 200) console.log(`${((at - clicked) / 1000).toFixed(3)} ${text}`);
      }
    }
    return {
      moved: moved && moved - clicked,
      held: held && held - clicked,
      shown: shown && shown - clicked,
      lag: shown && held && shown - held,
      transit,
      wrong,
      wrongSpan: wrongFirst == null ? null : [wrongFirst - clicked, wrongLast - clicked],
    };
  } finally {
    await relay.stop();
    await page.close();
    await host.close();
  }
}

const s = (ms) => (ms == null ? '—' : `${(ms / 1000).toFixed(2)} s`);
const oldRoot = writeRoot('gammal', OLD_FILES);
const newRoot = writeRoot('ny', NEW_FILES);
const server = await serveDist(dist);
const browser = await launchBrowser();
try {
  console.log(`old root ${OLD_FILES} files (first indexing at ${EMBED_MS} ms a text), new root ${NEW_FILES} files; times from the click on "Byt mapp…"`);
  console.log('run | root moved | library holds all | sidebar shows all | sidebar behind library (of it the harness relaying the last list) | no-root text shown beside a root');
  for (let i = 0; i < RUNS; i++) {
    const r = await run(browser, server.url, oldRoot, newRoot);
    const span = r.wrongSpan ? ` (from ${s(r.wrongSpan[0])} to ${s(r.wrongSpan[1])})` : '';
    console.log(`${i + 1} | ${s(r.moved)} | ${s(r.held)} | ${s(r.shown)} | ${s(r.lag)} (${s(r.transit)}) | ${s(r.wrong)}${span}`);
  }
} finally {
  await browser.close();
  await server.close();
  rmSync(oldRoot, { recursive: true, force: true });
  rmSync(newRoot, { recursive: true, force: true });
}
