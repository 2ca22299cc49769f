// The page's own speed in headless Chromium against the stub host, run by hand:
//
//   node bench/page_bench.mjs [build/ui/dist]
//
// Builds a conversation of 200 messages through the page (100 questions, each answered
// with about 1.5 KB of Markdown, six sources and citations), then streams 2,000 tokens
// into a new answer, types in the composer and finishes the answer; the same is measured
// beside a conversation of 2 messages, the two in turns a round of events at a time. Each figure is one event applied, styled and laid
// out: from the dispatch until the page's update has run and the layout is clean.
//
// Then one refresh of the document list at 3 000, 30 000 and 100 000 documents, three of
// them changed each time: answered with the whole list (as every refresh was answered
// before the list came by its changes) and with the changes alone, in turns. Each figure
// runs from the event that asks for the refresh until the changed row is drawn; the stub
// host copies each answer through JSON text, as the bridge hands the page a text to
// parse. `node bench/page_bench.mjs --refresh [dist]` runs this part alone.

import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { answer, coreReplies, source } from '../ui/browser/fixtures.mjs';
import { dispatch, launchBrowser, openPage, serveDist } from '../ui/browser/harness.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const refreshOnly = process.argv.includes('--refresh');
const distArg = process.argv.slice(2).find((a) => !a.startsWith('--'));
const dist = resolve(distArg || process.env.TAVRO_UI_DIST_DIR || resolve(here, '../build/ui/dist'));
const TOKENS = 2000;
const KEYS = 200;
const QUESTIONS = 100;
const FINISHES = 20;

// About 1.5 KB of Markdown with a heading, a list, a table and citations.
function markdownAnswer(i) {
  const para = `Enligt avtalet gäller **tre månaders** uppsägningstid för lokal ${i} [S1, S2]. `;
  return [
    `### Svar ${i}`,
    para.repeat(4),
    '- Hyran betalas kvartalsvis i förskott [S3].\n- Indexuppräkning sker varje januari [S4].\n- Moms tillkommer [S5;S6].',
    '| Post | Belopp |\n|---|---:|\n| Hyra | 42 000 kr |\n| Värme | 3 100 kr |',
    para.repeat(6),
  ].join('\n\n');
}

// The tokens of a long answer: answers like the ones above, cut the way a model's
// tokens fall, about four characters each, white space kept with the word after it.
function streamedTokens() {
  const text = Array.from({ length: 8 }, (_, i) => markdownAnswer(1000 + i)).join('\n\n');
  const tokens = text.match(/\s*[^\s]{1,4}/g);
  if (tokens.length < TOKENS) throw new Error(`only ${tokens.length} tokens`);
  return tokens.slice(0, TOKENS);
}

const SIX = ['S1', 'S2', 'S3', 'S4', 'S5', 'S6'].map((l) => source(l));

// Runs in the page: the time from `act` until Preact's update and the layout are done.
async function timeEach(page, kind, count, texts) {
  return page.evaluate(
    async ([kind, count, texts]) => {
      const settle = async () => {
        // Preact renders in a microtask queued by the state change; two turns let it run.
        await Promise.resolve();
        await Promise.resolve();
        return document.querySelector('.chat-scroll').scrollHeight + document.body.offsetHeight;
      };
      const input = document.querySelector('.composer-input');
      const times = [];
      for (let i = 0; i < count; i++) {
        const t0 = performance.now();
        if (kind === 'token') window.__tavro.dispatch('tavro-event', { type: 'token', text: texts[i % texts.length] });
        else {
          input.value += 'a';
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
        await settle();
        times.push(performance.now() - t0);
        if (i % 50 === 49) await new Promise((r) => requestAnimationFrame(r));
      }
      return times;
    },
    [kind, count, texts],
  );
}

async function timeFinish(page, payload) {
  return page.evaluate(async (payload) => {
    const t0 = performance.now();
    window.__tavro.dispatch('tavro-answer', { Ok: payload });
    await Promise.resolve();
    await Promise.resolve();
    void (document.querySelector('.chat-scroll').scrollHeight + document.body.offsetHeight);
    return performance.now() - t0;
  }, payload);
}

async function ask(page, question) {
  await page.evaluate((q) => {
    const input = document.querySelector('.composer-input');
    input.value = q;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }, question);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  await page.evaluate(() =>
    document
      .querySelector('.composer-input')
      .dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })),
  );
  await page.waitForSelector('.composer-btn[aria-label="Stopp"]');
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p95: at(0.95) };
};
const ms = (x) => `${x.toFixed(2)} ms`;

// A page with a conversation of 2 messages (no questions) or of 2 × `questions` + 2.
async function build(context, url, questions) {
  const { page } = await openPage(context, url);
  const t0 = Date.now();
  for (let i = 0; i < questions; i++) {
    await ask(page, `Fråga ${i}: vad gäller för lokal ${i}?`);
    await dispatch(page, 'tavro-answer', { Ok: answer({ message_id: i + 1, text: markdownAnswer(i), sources: SIX, valid_labels: ['S1', 'S2', 'S3', 'S4', 'S5', 'S6'] }) });
  }
  await page.waitForSelector('.composer-btn[aria-label="Fråga"]');
  return { page, buildMs: Date.now() - t0, tokens: [], keys: [], finish: [] };
}

// Both conversations measured in turns (A B A B …), a round of events at a time, so that
// a busy moment of the machine falls on both.
const ROUND = 100;
async function measure(context, url) {
  const sides = [await build(context, url, 0), await build(context, url, QUESTIONS)];
  const pieces = streamedTokens();
  for (const side of sides) await ask(side.page, 'Sammanfatta avtalen.');
  for (let at = 0; at < TOKENS; at += ROUND) {
    for (const side of sides) side.tokens.push(...(await timeEach(side.page, 'token', ROUND, pieces.slice(at, at + ROUND))));
  }
  for (const side of sides) {
    side.messages = await side.page.evaluate(() => document.querySelectorAll('.msg').length);
    side.streamed = await side.page.evaluate(() => document.querySelector('.msg-assistant:last-child .answer').textContent.length);
    side.finish.push(await timeFinish(side.page, answer({ message_id: 999, text: pieces.join(''), sources: SIX })));
  }
  for (let at = 0; at < KEYS; at += ROUND / 5) {
    for (const side of sides) side.keys.push(...(await timeEach(side.page, 'key', ROUND / 5, [])));
  }
  // More finished answers, each after a short stream, for a median and a 95th percentile.
  for (let i = 0; i < FINISHES; i++) {
    for (const side of sides) {
      await ask(side.page, `Följdfråga ${i}`);
      await timeEach(side.page, 'token', 40, pieces);
      side.finish.push(await timeFinish(side.page, answer({ message_id: 2000 + i, text: markdownAnswer(i), sources: SIX })));
    }
  }
  for (const side of sides) await side.page.close();
  return sides.map((side) => ({ messages: side.messages, buildMs: side.buildMs, streamed: side.streamed, tokens: stats(side.tokens), keys: stats(side.keys), finish: stats(side.finish) }));
}

// One refresh at a time, each after a pause longer than the page's own between two, so
// that each starts at once; the whole list and the changes alone in turns.
const REFRESHES = 5;
async function measureRefresh(context, url, documents) {
  const { page } = await openPage(context, url, { replies: coreReplies({}, { list_documents: { ok: [] } }) });
  return page.evaluate(
    async ([documents, refreshes]) => {
      const row = (i, title) => ({ id: i + 1, rel_path: `mapp${String(i % 40).padStart(2, '0')}/dokument${String(i).padStart(6, '0')}.txt`, title, status: i % 10 === 5 ? 'queued' : 'indexed', error: '', availability: 'available', size: 1000, chunks: 1 });
      const rows = Array.from({ length: documents }, (_, i) => row(i, `Dokument nummer ${i}`));
      rows.sort((a, b) => (a.rel_path < b.rel_path ? -1 : 1));
      const replies = window.__stubReplies.commands;
      let mark = 1;
      replies.list_document_changes = { ok: { mark, full: true, rows, removed: [] } };
      window.__tavro.dispatch('tavro-event', { type: 'scanned' });
      const first = () => document.querySelector('.doc-row .doc-title')?.textContent;
      const drawn = (text) =>
        new Promise((resolve) => {
          const check = () => {
            if (first() === text) {
              void document.body.offsetHeight;
              resolve();
              return true;
            }
            return false;
          };
          if (check()) return;
          const observer = new MutationObserver(() => check() && observer.disconnect());
          observer.observe(document.querySelector('.sidebar'), { subtree: true, childList: true, characterData: true });
        });
      await drawn(rows[0].title);
      const pause = () => new Promise((r) => setTimeout(r, 1100));
      const times = { whole: [], changes: [] };
      for (let k = 0; k < refreshes; k++) {
        for (const kind of ['whole', 'changes']) {
          await pause();
          const title = `Ändrad ${kind} ${k}`;
          const changed = [0, Math.floor(documents / 2), documents - 1].map((i) => ({ ...rows[i], title: i === 0 ? title : `${title} ${i}` }));
          for (const c of changed) rows[rows.findIndex((r) => r.id === c.id)] = c;
          mark += 1;
          replies.list_document_changes = { ok: kind === 'whole' ? { mark, full: true, rows, removed: [] } : { mark, full: false, rows: changed, removed: [] } };
          const t0 = performance.now();
          window.__tavro.dispatch('tavro-event', { type: 'scanned' });
          await drawn(title);
          times[kind].push(performance.now() - t0);
        }
      }
      const bytes = {
        whole: JSON.stringify({ mark, full: true, rows, removed: [] }).length,
        changes: JSON.stringify({ mark, full: false, rows: rows.slice(0, 3), removed: [] }).length,
      };
      return { times, bytes };
    },
    [documents, REFRESHES],
  );
}

const server = await serveDist(dist);
const browser = await launchBrowser();
try {
  for (const documents of [3000, 30000, 100000]) {
    const { times, bytes } = await measureRefresh(browser.context, server.url, documents);
    console.log(`refresh at ${documents} documents`);
    for (const kind of ['whole', 'changes']) {
      const r = stats(times[kind]);
      console.log(`  ${kind === 'whole' ? 'whole list' : 'changes   '} (${bytes[kind]} bytes): median ${ms(r.median)}, p95 ${ms(r.p95)}`);
    }
  }
  if (refreshOnly) process.exit(0);
  const [small, large] = await measure(browser.context, server.url);
  for (const [name, r] of [['2 messages', small], ['200 messages', large]]) {
    console.log(`${name} (${r.messages} shown, ${r.streamed} characters streamed)`);
    if (r.buildMs) console.log(`  building the conversation: ${r.buildMs} ms`);
    console.log(`  token:     median ${ms(r.tokens.median)}, p95 ${ms(r.tokens.p95)}`);
    console.log(`  keystroke: median ${ms(r.keys.median)}, p95 ${ms(r.keys.p95)}`);
    console.log(`  finished answer: median ${ms(r.finish.median)}, p95 ${ms(r.finish.p95)}`);
  }
} finally {
  await browser.close();
  await server.close();
}
