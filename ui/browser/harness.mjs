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
// given system colour scheme. `problems()` lists everything that went wrong so far.
export async function openPage(context, url, { stored = null, scheme = 'light', replies = {} } = {}) {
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
