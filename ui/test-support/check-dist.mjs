// Checks that a built page is exactly what the program embeds: index.html, one script,
// one stylesheet and the two font files, nothing else, and that they refer to each other.
// Usage: node check-dist.mjs DIST_DIR. Exits non-zero with one line per fault.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const dist = process.argv[2];
if (!dist) {
  console.error('usage: check-dist.mjs DIST_DIR');
  process.exit(2);
}

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [relative(dist, path)];
  });
}

const files = walk(dist).sort();
const faults = [];
const ofType = (re) => files.filter((f) => re.test(f));
const scripts = ofType(/\.js$/);
const sheets = ofType(/\.css$/);
const fonts = ofType(/\.woff2$/);
const inter = fonts.filter((f) => /(^|\/)inter-latin-wght-normal[^/]*\.woff2$/.test(f));
const mono = fonts.filter((f) => /(^|\/)jetbrains-mono-latin-wght-normal[^/]*\.woff2$/.test(f));

if (files.length !== 5) faults.push(`expected 5 files, found ${files.length}: ${files.join(', ')}`);
if (!files.includes('index.html')) faults.push('index.html is missing');
if (scripts.length !== 1) faults.push(`expected one script, found ${scripts.length}`);
if (sheets.length !== 1) faults.push(`expected one stylesheet, found ${sheets.length}`);
if (inter.length !== 1 || mono.length !== 1 || fonts.length !== 2) {
  faults.push(`expected the Latin variable Inter and JetBrains Mono files, found: ${fonts.join(', ') || 'none'}`);
}

if (faults.length === 0) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const css = readFileSync(join(dist, sheets[0]), 'utf8');
  const js = readFileSync(join(dist, scripts[0]), 'utf8');
  const expectIn = (what, text, needle) => {
    if (!text.includes(needle)) faults.push(`${what} does not contain ${needle}`);
  };
  expectIn('index.html', html, '<html lang="sv">');
  expectIn('index.html', html, '<title>Tavro</title>');
  expectIn('index.html', html, '<div id="app"></div>');
  expectIn('index.html', html, `src="./${scripts[0]}"`);
  expectIn('index.html', html, `href="./${sheets[0]}"`);
  expectIn('the stylesheet', css, `url(./${inter[0]})`);
  expectIn('the stylesheet', css, `url(./${mono[0]})`);
  // The policy allows scripts only from the page's own files.
  if (/<script(?![^>]*\bsrc=)[^>]*>/.test(html)) faults.push('index.html has an inline script');
  // Nothing may be fetched from outside: the page names no other origin to load from.
  for (const [what, text] of [['index.html', html], ['the stylesheet', css]]) {
    const outside = text.match(/(?:src|href)="(?:https?:)?\/\/[^"]*"|url\((?:["']?)(?:https?:)?\/\/[^)]*\)/);
    if (outside) faults.push(`${what} loads from outside: ${outside[0]}`);
  }
  if (/sourceMappingURL/.test(js)) faults.push('the script refers to a source map that is not shipped');
}

if (faults.length) {
  for (const f of faults) console.error(`check-dist: ${f}`);
  process.exit(1);
}
console.log(`check-dist: ${files.join(', ')}`);
