// The sidebar, the palette and the status view in headless Chromium against the stub
// host, run by hand:
//
//   node bench/screens_bench.mjs [build/ui/dist]
//
// A library of 3,000 documents in a folder tree of 3,000 nodes over 8 levels, and one of
// 300 of each as the reference in the same run, the two in turns (three pages each). Measured: the first drawing of the
// sidebar (from the last of the start's three replies until the tree and the list are
// laid out), a refresh that returns the same tree and list, an `index_progress` event, a
// palette keystroke that ranks every document, and the return from the status view to a
// conversation of 200 messages.

import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { answer, coreReplies } from '../ui/browser/fixtures.mjs';
import { dispatch, launchBrowser, openPage, serveDist } from '../ui/browser/harness.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const dist = resolve(process.argv[2] || process.env.TAVRO_UI_DIST_DIR || resolve(here, '../build/ui/dist'));
const REPEAT = 60;
const FRAME = 1000 / 60;

// `count` nodes, 8 levels deep: each level's first node carries the next level.
function tree(count) {
  let made = 0;
  const level = (prefix, depth) => {
    const nodes = [];
    const width = depth === 7 ? Infinity : Math.max(2, Math.ceil(count / 8 / 8));
    for (let i = 0; made < count && i < width; i++) {
      const rel = `${prefix}mapp-${depth}-${i}`;
      made++;
      const states = ['none', 'included', 'inherited', 'excluded'];
      nodes.push({ rel, name: `mapp-${depth}-${i}`, state: states[i % 4], children: [] });
    }
    if (depth < 7 && nodes.length) nodes[0].children = level(`${nodes[0].rel}/`, depth + 1);
    return nodes;
  };
  return level('', 0);
}

function docs(count) {
  const statuses = ['indexed', 'queued', 'error', 'unsupported'];
  return Array.from({ length: count }, (_, i) => ({
    id: i + 1,
    rel_path: `mapp-0-${i % 40}/dokument-${i + 1}.${['pdf', 'docx', 'md', 'png'][i % 4]}`,
    title: i % 7 === 0 ? '' : `Dokument ${i + 1}`,
    status: statuses[i % 4],
    availability: i % 50 === 0 ? 'unavailable' : 'available',
    chunks: i % 3,
    error: null,
  }));
}

// Runs in the page before its scripts: notes when the start's lists arrive and when the
// first rows stand, laid out.
function watchFirstDrawing() {
  window.__firstDrawing = new Promise((done) => {
    const check = () => {
      if (document.querySelector('.doc-row') && document.querySelector('.folder-row')) {
        void document.body.offsetHeight;
        done(performance.now());
        return true;
      }
      return false;
    };
    new MutationObserver((_, observer) => {
      if (check()) observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  const handler = window.webkit.messageHandlers.tavro;
  const post = handler.postMessage.bind(handler);
  window.__repliedAt = 0;
  handler.postMessage = (request) =>
    post(request).then((reply) => {
      if (['get_state', 'list_documents', 'folder_tree'].includes(request.cmd)) window.__repliedAt = performance.now();
      return reply;
    });
}

// The time from `act` until the page has caught up and its layout is clean.
async function timeEach(page, act, count) {
  return page.evaluate(
    async ([act, count]) => {
      const times = [];
      const settle = () => new Promise((r) => setTimeout(r, 0));
      for (let i = 0; i < count; i++) {
        const t0 = performance.now();
        if (act === 'refresh') {
          window.__tavro.dispatch('tavro-event', { type: 'watch', state: 'active', message: '' });
          // Three replies and the update after them.
          for (let k = 0; k < 3; k++) await settle();
        } else if (act === 'progress') {
          // done is never a multiple of three, so the event starts no refresh.
          window.__tavro.dispatch('tavro-event', { type: 'index_progress', done: 3 * i + 1, total: 9000, current: `mapp-0-1/dokument-${i + 2}.docx` });
          await Promise.resolve();
          await Promise.resolve();
        } else {
          const input = document.querySelector('.palette-input');
          input.value = ['d', 'do', 'dok', 'doku', 'dokument 1'][i % 5];
          input.dispatchEvent(new Event('input', { bubbles: true }));
          await Promise.resolve();
          await Promise.resolve();
        }
        void document.body.offsetHeight;
        times.push(performance.now() - t0);
        await new Promise((r) => requestAnimationFrame(r));
      }
      return times;
    },
    [act, count],
  );
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p95: at(0.95) };
};

async function measureLibrary(context, url, count, repeat) {
  const replies = coreReplies({}, { list_documents: { ok: docs(count) }, folder_tree: { ok: tree(count) } });
  const page = await context.newPage();
  const { installStubHost } = await import('../ui/test-support/stubHost.js');
  await page.addInitScript(installStubHost, replies);
  await page.addInitScript(watchFirstDrawing);
  await page.goto(url, { waitUntil: 'load' });
  const first = await page.evaluate(async () => (await window.__firstDrawing) - window.__repliedAt);
  // The start's rescan leaves the page scanning, as during indexing.
  const refresh = await timeEach(page, 'refresh', repeat);
  const progress = await timeEach(page, 'progress', repeat);
  await page.keyboard.press('Control+k');
  await page.waitForSelector('.palette-input');
  const keys = await timeEach(page, 'key', repeat);
  await page.close();
  return { first, refresh, progress, keys };
}

// The two libraries in turns (A B A B …), ROUNDS pages each, so that a busy moment of the
// machine falls on both; first drawings by their median, the events pooled.
const ROUNDS = 3;
async function measureInTurns(context, url, counts) {
  const runs = counts.map(() => ({ first: [], refresh: [], progress: [], keys: [] }));
  for (let round = 0; round < ROUNDS; round++) {
    for (let i = 0; i < counts.length; i++) {
      const r = await measureLibrary(context, url, counts[i], Math.ceil(REPEAT / ROUNDS));
      runs[i].first.push(r.first);
      runs[i].refresh.push(...r.refresh);
      runs[i].progress.push(...r.progress);
      runs[i].keys.push(...r.keys);
    }
  }
  return runs.map((r) => ({ first: stats(r.first).median, refresh: stats(r.refresh), progress: stats(r.progress), keys: stats(r.keys) }));
}

// 100 questions answered, then the status view opened and left, five times.
async function statusReturn(context, url) {
  const replies = coreReplies({}, { get_status: { ok: null } });
  const { page } = await openPage(context, url, { replies });
  const text = 'Enligt avtalet gäller **tre månaders** uppsägningstid [S1]. '.repeat(20);
  for (let i = 0; i < 100; i++) {
    await page.evaluate((q) => {
      const input = document.querySelector('.composer-input');
      input.value = q;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, `Fråga ${i}`);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await page.evaluate(() =>
      document.querySelector('.composer-input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })),
    );
    await page.waitForSelector('.composer-btn[aria-label="Stopp"]');
    await dispatch(page, 'tavro-answer', { Ok: answer({ message_id: i + 1, text }) });
  }
  const times = [];
  for (let i = 0; i < 5; i++) {
    await page.locator('.sidebar-footer button', { hasText: 'Status' }).click();
    await page.waitForSelector('.status-view');
    times.push(
      await page.evaluate(async () => {
        const t0 = performance.now();
        document.querySelector('.status-header button').click();
        await new Promise((r) => setTimeout(r, 0));
        void document.querySelector('.chat-scroll').scrollHeight;
        await new Promise((r) => requestAnimationFrame(() => r()));
        return performance.now() - t0;
      }),
    );
  }
  const messages = await page.evaluate(() => document.querySelectorAll('.msg').length);
  await page.close();
  return { messages, ...stats(times) };
}

const fmt = (x) => `${x.toFixed(2)} ms`;
const server = await serveDist(dist);
const browser = await launchBrowser();
try {
  // A first page warms the browser, which would otherwise charge its start to the reference.
  await measureLibrary(browser.context, server.url, 300, REPEAT);
  const [small, large] = await measureInTurns(browser.context, server.url, [300, 3000]);
  for (const [name, r] of [['300 documents and nodes', small], ['3,000 documents and nodes', large]]) {
    console.log(name);
    console.log(`  first drawing: ${fmt(r.first)} (${(r.first / FRAME).toFixed(1)} frames)`);
    console.log(`  unchanged refresh: median ${fmt(r.refresh.median)}, p95 ${fmt(r.refresh.p95)}`);
    console.log(`  index_progress: median ${fmt(r.progress.median)}, p95 ${fmt(r.progress.p95)}`);
    console.log(`  palette keystroke: median ${fmt(r.keys.median)}, p95 ${fmt(r.keys.p95)}`);
  }
  console.log(`first drawing, 3,000 ÷ 300: ${(large.first / small.first).toFixed(2)}`);
  const status = await statusReturn(browser.context, server.url);
  console.log(`back from the status view to ${status.messages} messages: median ${fmt(status.median)}, p95 ${fmt(status.p95)} (${(status.p95 / FRAME).toFixed(1)} frames)`);
} finally {
  await browser.close();
  await server.close();
}
