// The harness for testing the built page in headless Chromium: a loopback server of our
// own that serves the build folder under the program's content-security policy, Debian's
// Chromium started with a fresh profile and no background traffic, and pages that
// collect every console error, page error, failed request and policy violation.

import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installStubHost } from '../test-support/stubHost.js';
import { coreReplies } from './fixtures.mjs';

const here = dirname(fileURLToPath(import.meta.url));

export const CHROMIUM = process.env.TAVRO_CHROMIUM || '/usr/bin/chromium';
export const CSP = readFileSync(join(here, '..', 'content-security-policy.txt'), 'utf8').trim();

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

// Serves `root` on 127.0.0.1 at a free port; "/" is index.html. Only files inside `root`
// are served, each with the policy header the program sends.
export async function serveDist(root) {
  const base = normalize(root) + sep;
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    if (path === '/favicon.ico') {
      // Chromium asks every site for an icon; the program's web view does not, and the
      // page has none.
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (req.method !== 'GET' || !file.startsWith(base) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: run scripts/setup.sh, which installs Debian's chromium`);
  }
  const profile = mkdtempSync(join(tmpdir(), 'tavro-page-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1200, height: 780 },
    colorScheme: 'light',
    reducedMotion: 'reduce',
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its own scripts: records every policy violation.
function watchViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`);
  });
}

function presetStorage([key, value]) {
  if (value === null) window.localStorage.removeItem(key);
  else window.localStorage.setItem(key, value);
}

// Opens the page with the stub host in place, the given stored theme (null: none) and the
// given system colour scheme. The stub answers like a core with a root and ready models
// unless `replies` says otherwise. `problems()` lists everything that went wrong so far.
export async function openPage(context, url, { stored = null, scheme = 'light', replies = coreReplies() } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => errors.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) => errors.push(`request failed: ${req.url()} ${req.failure()?.errorText}`));
  page.on('response', (res) => {
    if (res.status() >= 400) errors.push(`HTTP ${res.status()}: ${res.url()}`);
  });
  await page.emulateMedia({ colorScheme: scheme });
  await page.addInitScript(watchViolations);
  await page.addInitScript(presetStorage, ['tavro-theme', stored]);
  await page.addInitScript(installStubHost, replies);
  await page.goto(url, { waitUntil: 'load' });
  // Make both faces load, the monospace one too though nothing shows it yet, so a font
  // that the policy or the build broke shows up as a problem.
  const fonts = await page.evaluate(async () => {
    await Promise.all([document.fonts.load('14px "Inter"'), document.fonts.load('14px "JetBrains Mono"')]);
    await document.fonts.ready;
    return [...document.fonts].map((f) => `${f.family.replace(/"/g, '')}:${f.status}`);
  });
  return {
    page,
    fonts,
    async problems() {
      const violations = await page.evaluate(() => window.__violations);
      return [...errors, ...violations.map((v) => `policy violation: ${v}`)];
    },
  };
}

// An event from the core, the way the program delivers it.
export function dispatch(page, name, payload) {
  return page.evaluate(([n, p]) => window.__tavro.dispatch(n, p), [name, payload]);
}

// The stub's answer to a command from now on: {ok: value} or {err: text}.
export function setReply(page, cmd, reply) {
  return page.evaluate(([c, r]) => {
    window.__stubReplies.commands[c] = r;
  }, [cmd, reply]);
}

// The argument objects of every invocation of `cmd` so far.
export function invoked(page, cmd) {
  return page.evaluate(
    (c) => window.__stubRequests.filter((r) => r.kind === 'invoke' && r.cmd === c).map((r) => r.args),
    cmd,
  );
}

const AXE_SOURCE = readFileSync(join(here, '..', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// axe-core's WCAG 2.x A and AA rules on the page as it is, evaluated by the harness
// (the page's policy refuses a script element). Colour contrast is left out: the
// design tokens fix it. Returns the violations as "rule: target" lines.
export async function accessibilityViolations(page) {
  await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
      rules: { 'color-contrast': { enabled: false } },
    });
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
  });
  return violations;
}

// Waits until the page has drawn what the last change caused.
export function nextFrame(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
