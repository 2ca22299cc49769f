// The program's loopback test host for the page's browser tests: starts the host (its
// path in TAVRO_PAGE_TEST_HOST) on a fresh data folder with the stand-in model server,
// relays the page's commands to it with the per-run token, and pumps the host's events
// into the page's window.__tavro.dispatch, in order.

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { installRelayHost } from '../test-support/relayHost.js';

// The reply's JSON text, unparsed.
function callText(host, method, path, body, signal) {
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1',
        port: host.port,
        method,
        path,
        signal,
        headers: { 'X-Tavro-Token': host.token, 'Content-Type': 'application/json' },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => (res.statusCode === 200 ? resolve(text) : reject(new Error(`${res.statusCode} ${text}`))));
      },
    );
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

async function call(host, method, path, body, signal) {
  return JSON.parse(await callText(host, method, path, body, signal));
}

// Starts the host; `close()` shuts it down as the window's close would and removes the
// data folder. With `modelFiles: false` the models folder starts empty, as on a first
// start; `models` is that folder. `standin` is the stand-in model server's configuration
// (testing/model-server/README.md), such as a model's time per embedded text.
export async function startHost(hostPath, { modelFiles = true, standin } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tavro-page-host-'));
  // The stand-in is built beside the host: build/testing/llama/llama-server. It reads its
  // configuration beside the path it was started by, so a configured one runs through a
  // link of its own.
  let llama = join(dirname(dirname(hostPath)), 'llama');
  if (standin) {
    const own = join(dir, 'llama');
    mkdirSync(own);
    symlinkSync(join(llama, 'llama-server'), join(own, 'llama-server'));
    writeFileSync(join(own, 'standin.json'), JSON.stringify(standin));
    llama = own;
  }
  const models = join(dir, 'models');
  const args = ['--data-dir', join(dir, 'data'), '--llama-dir', llama, '--models-dir', models];
  if (!modelFiles) args.push('--no-model-files');
  const child = spawn(hostPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the test host ended with ${code}`)));
  });
  const host = { ...JSON.parse(first), dir, models, child };
  return {
    ...host,
    invoke: (cmd, args) => call(host, 'POST', '/invoke', { cmd, args }),
    // The reply as the host wrote it, {"ok": …} or {"err": …} as JSON text.
    invokeText: (cmd, args) => callText(host, 'POST', '/invoke', { cmd, args }),
    events: (signal) => call(host, 'GET', '/events', undefined, signal),
    async close() {
      await call(host, 'POST', '/exit').catch(() => {});
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Connects `page` (not yet navigated) to the host: its bridge through the relay, the
// host's events into the page. Returns `stop()`, which ends the event pump, `delivered`,
// the names of the events handed to the page so far, and `invoked`, the page's commands
// so far in the order sent, each {cmd, args, reply} once the host answered.
export async function relayPage(page, host, replies) {
  const invoked = [];
  // The page gets each reply as its JSON text, as the program's window hands it over: a
  // value handed through the binding instead is copied member by member, which for a
  // list of thousands of documents took the harness seconds that the program never
  // spends.
  await page.exposeBinding('__tavroRelay', async (_source, { cmd, args }) => {
    const call = { cmd, args };
    invoked.push(call);
    const text = await host.invokeText(cmd, args);
    call.reply = JSON.parse(text);
    return text;
  });
  await page.addInitScript(installRelayHost, replies);
  let running = true;
  // Stopping cuts the host's wait for the next event short.
  const ending = new AbortController();
  const delivered = [];
  const pump = (async () => {
    while (running) {
      const events = await host.events(ending.signal).catch(() => []);
      for (const { name, payload } of events) {
        delivered.push(name);
        if (!running) break;
        await page
          .evaluate(([n, p]) => window.__tavro && window.__tavro.dispatch(n, p), [name, payload])
          .catch(() => {});
      }
    }
  })();
  return {
    delivered,
    invoked,
    async stop() {
      running = false;
      ending.abort();
      await pump;
    },
  };
}
