import { describe, expect, test } from 'vitest';
import { source } from '../shell/fixtures';
import { format_locator, heading_text, markdown, render_answer, render_blocks, shown_sources } from './render';

const cite = (label: string, bad = false) =>
  `<button class="cite${bad ? ' bad' : ''}" data-label="${label}">${label}</button>`;

describe('render_answer', () => {
  test.each([
    ['one label', 'Se [S1].', {}, `<p>Se ${cite('S1')}.</p>\n`],
    ['a group with a comma', 'Se [S1, S2].', {}, `<p>Se ${cite('S1')} ${cite('S2')}.</p>\n`],
    ['a group with a semicolon', 'Se [S1;S2].', {}, `<p>Se ${cite('S1')} ${cite('S2')}.</p>\n`],
    ['a range stays text', 'Se [S1-S2].', {}, '<p>Se [S1-S2].</p>\n'],
    ['an invalid label', 'Se [S1][S9].', { invalid: ['S9'] }, `<p>Se ${cite('S1')}${cite('S9', true)}.</p>\n`],
    ['inline code', 'Kör `x[S1]`.', {}, '<p>Kör <code>x[S1]</code>.</p>\n'],
    ['a fenced block', '```\nrad [S1, S2]\n```', {}, '<pre><code>rad [S1] [S2]\n</code></pre>\n'],
    ['a script tag is text', 'a <script>alert(1)</script> b', {}, '<p>a &lt;script&gt;alert(1)&lt;/script&gt; b</p>\n'],
    ['a block of raw HTML is text', '<div onclick="x()">hej</div>', {}, '&lt;div onclick=&quot;x()&quot;&gt;hej&lt;/div&gt;'],
    ['an image becomes its alternative text', '![en <b>bild</b>](https://a.se/x.png)', {}, '<p>en &lt;b&gt;bild&lt;/b&gt;</p>\n'],
    [
      'a javascript: link is a span',
      '[klicka](javascript:alert(1))',
      {},
      '<p><span class="mdlink" title="javascript:alert(1)">klicka</span></p>\n',
    ],
    [
      'a label written after an address',
      'https://a.se/avtal[S1]',
      {},
      `<p><span class="mdlink" title="https://a.se/avtal[S1]">https://a.se/avtal${cite('S1')}</span></p>\n`,
    ],
    ['single line breaks', 'ett\ntvå', {}, '<p>ett<br>två</p>\n'],
    ['labels without citations', 'Se [S1, S2].', { cites: false }, '<p>Se [S1, S2].</p>\n'],
  ])('%s', (_, text, options, html) => {
    expect(render_answer(text, options)).toBe(html);
  });

  test.each([
    ['inside the last paragraph', 'Ett\n\nTvå', '<p>Ett</p>\n<p>Två<span class="caret">▍</span></p>\n'],
    ['after a list', '- a\n- b', '<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<span class="caret">▍</span>'],
    ['on an empty text', '', '<span class="caret">▍</span>'],
  ])('the caret while streaming goes %s', (_, text, html) => {
    expect(render_answer(text, { streaming: true })).toBe(html);
  });

  test('task lists and tables come through', () => {
    const html = render_answer('- [x] klart\n\n| a | b |\n|---|:-:|\n| 1 | 2 |');
    expect(html).toContain('<input checked="" disabled="" type="checkbox">');
    expect(html).toContain('<th align="center">b</th>');
  });
});

// The blocks must join to what the renderer makes of the whole text, or a streaming
// answer would show something else than the finished one.
test.each([
  ['a loose list', '- a\n\n- b\n\n  fortsättning\n\nslut'],
  ['a reference link defined last', 'Se [avtalet][a].\n\n[a]: https://a.se/avtal'],
  ['a fence with blank lines', '```\nett\n\ntvå\n```\n\nefter'],
  ['a table and a quote', '| a |\n|---|\n| 1 |\n\n> citat\n> mer\n\ntext'],
  ['an indented continuation', '1. ett\n\n    kod i punkten\n2. två'],
])('the blocks of %s join to the whole', (_, text) => {
  expect(render_blocks(text, { cites: false }).join('')).toBe(markdown.parse(text));
});

describe('format_locator', () => {
  const at = (over: Parameters<typeof source>[1]) => format_locator(source('S1', over));
  test.each([
    ['recognised text on a PDF page', { page: 4, ocr: true }, 'sida 4 · text ur bild'],
    ['a range of lines', { page: null, rel_path: 'a.txt', line_start: 12, line_end: 18 }, 'rad 12–18'],
    ['one line', { page: null, rel_path: 'a.txt', line_start: 7, line_end: 7 }, 'rad 7'],
    ['a slide', { page: 3, rel_path: 'x/Möte.PPTX' }, 'bild 3'],
    ['page 0 counts as none', { page: 0, line_start: 2, line_end: 5 }, 'rad 2–5'],
    ['an image description', { page: null, vision: true }, 'AI-beskrivning av bild'],
    ['an image description on a page', { page: 2, vision: true, ocr: true }, 'sida 2 · AI-beskrivning av bild'],
    ['paragraphs', { page: null, rel_path: 'a.docx', paragraphs: true, line_start: 5, line_end: 9 }, 'stycke 5'],
    ['paragraphs of recognised text', { page: null, paragraphs: true, ocr: true, line_start: 5 }, 'stycke 5 · text ur bild'],
    ['recognised text alone', { page: null, ocr: true, line_start: 1, line_end: 9 }, 'text ur bild'],
  ])('%s', (_, over, text) => {
    expect(at(over)).toBe(text);
  });
});

test.each([
  ['', 'Avtal', ''],
  ['Avtal > Villkor > Uppsägning', 'Avtal', 'Villkor > Uppsägning'],
  ['Bilaga > Villkor', 'Avtal', 'Bilaga > Villkor'],
  ['Avtal', 'Avtal', ''],
])('heading text of %j under the title %j', (heading_path, title, text) => {
  expect(heading_text({ heading_path, title })).toBe(text);
});

describe('shown sources', () => {
  const eight = ['S1', 'S2', 'S3', 'S4', 'S5', 'S6', 'S7', 'S8'].map((l) => source(l));
  const labels = (r: ReturnType<typeof shown_sources>) => r.shown.map((s) => s.label);

  test('without a valid label: all, and no toggle', () => {
    const r = shown_sources({ sources: eight, validLabels: [] });
    expect(labels(r)).toHaveLength(8);
    expect(r.toggle).toBeNull();
  });

  test('two of eight: the two cited in the answer order, and the toggle both ways', () => {
    const r = shown_sources({ sources: eight, validLabels: ['S5', 'S2'] });
    expect(labels(r)).toEqual(['S2', 'S5']);
    expect(r.toggle).toBe('Visa alla 8 hämtade avsnitt');
    const all = shown_sources({ sources: eight, validLabels: ['S5', 'S2'], showAll: true });
    expect(labels(all)).toHaveLength(8);
    expect(all.toggle).toBe('Visa bara citerade källor');
  });

  test('every source cited: no toggle', () => {
    expect(shown_sources({ sources: eight.slice(0, 2), validLabels: ['S1', 'S2'] }).toggle).toBeNull();
  });
});
