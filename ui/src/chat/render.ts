// An answer's text to HTML, and the plain texts that say where a source lies.
//
// `render_answer` returns HTML that never holds raw HTML from the text, images or
// clickable links; the component that puts it into the page still passes it through
// the sanitiser (answerHtml.tsx). Pure functions, any thread; results are fresh strings.

import { Marked, type Tokens } from 'marked';
import { UiText } from '../text';
import type { AssistantMessage, AnswerSource, Locatable } from '../types';

const OPEN = '\uE000';
const CLOSE = '\uE001';

// [S1], [S1, S2], [S1;S2] — never a range like [S1-S3].
const LABEL_GROUP = /\[(S\d+(?:\s*[,;]\s*S\d+)*)\]/g;
const MARKED_LABEL = /\uE000(S\d+)\uE001/g;
const CODE_PIECE = /(<pre[\s>][\s\S]*?<\/pre>|<code[\s>][\s\S]*?<\/code>)/;
const TAG = /(<[^>]*>)/;
const ENDS_IN_PARAGRAPH = /<\/p>\s*$/;

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// GFM with single line breaks as breaks, synchronous; raw HTML, images and links never
// reach the page as such.
export const markdown = new Marked({
  gfm: true,
  breaks: true,
  async: false,
  renderer: {
    html({ text }: Tokens.HTML | Tokens.Tag) {
      return escapeHtml(text);
    },
    image({ text }: Tokens.Image) {
      return escapeHtml(text);
    },
    link({ href, tokens }: Tokens.Link) {
      return `<span class="mdlink" title="${escapeHtml(href)}">${this.parser.parseInline(tokens)}</span>`;
    },
  },
});

export interface RenderOptions {
  invalid?: readonly string[];
  streaming?: boolean;
  cites?: boolean;
}

// The answer's HTML in its top-level blocks, which joined are exactly `render_answer`:
// a block's HTML depends on its own Markdown only (the lexer has already decided lists,
// fences and references over the whole text), so a streaming answer redraws only the
// blocks that changed.
export function render_blocks(text: string, options: RenderOptions = {}): string[] {
  const { invalid = [], streaming = false, cites = true } = options;
  const source = cites
    ? text.replace(LABEL_GROUP, (_, group: string) =>
        group
          .split(/\s*[,;]\s*/)
          .map((label) => OPEN + label + CLOSE)
          .join(' '),
      )
    : text;
  const tokens = markdown.lexer(source);
  const blocks = tokens.map((token) => markdown.parser(Object.assign([token], { links: tokens.links })));
  if (!cites) return blocks;

  const asText = (piece: string) => piece.replace(MARKED_LABEL, '[$1]');
  const asButtons = (piece: string) =>
    piece.replace(MARKED_LABEL, (_, label: string) => {
      const cls = invalid.includes(label) ? 'cite bad' : 'cite';
      return `<button class="${cls}" data-label="${label}">${label}</button>`;
    });
  const withButtons = (html: string) =>
    html
      .split(CODE_PIECE)
      .map((piece, i) =>
        i % 2 === 1
          ? asText(piece)
          : // A label inside a tag (an autolinked address runs into it) must not put a
            // button into an attribute.
            piece
              .split(TAG)
              .map((part, j) => (j % 2 === 1 ? asText(part) : asButtons(part)))
              .join(''),
      )
      .join('');
  const out = blocks.map(withButtons);

  if (streaming) {
    const caret = '<span class="caret">▍</span>';
    // The blocks after the last one with content hold white space only.
    let last = out.length - 1;
    while (last > 0 && out[last].trim() === '') last--;
    const end = last >= 0 ? out[last].match(ENDS_IN_PARAGRAPH) : null;
    if (end) out[last] = out[last].slice(0, end.index) + caret + out[last].slice(end.index);
    else out.push(caret);
  }
  return out;
}

export function render_answer(text: string, options: RenderOptions = {}): string {
  return render_blocks(text, options).join('');
}

// The path of headings above a passage, without the document's title at its head.
export function heading_text(source: Pick<Locatable, 'heading_path' | 'title'>): string {
  if (!source.heading_path) return '';
  const parts = source.heading_path.split(' > ');
  if (parts[0] === source.title) parts.shift();
  return parts.join(' > ');
}

const SLIDE_EXTENSIONS = ['ppt', 'pptx', 'odp'];

// Where a passage lies: "sida 4 · text ur bild", "rad 12–18", "bild 3", …
export function format_locator(source: Locatable): string {
  const path = source.rel_path;
  const ext = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  const unit = SLIDE_EXTENSIONS.includes(ext) ? UiText.slide : UiText.page;
  const hasPage = source.page != null && source.page !== 0;
  if (source.vision) return (hasPage ? `${unit} ${source.page} · ` : '') + UiText.fromVision;
  let first: string;
  if (hasPage) first = `${unit} ${source.page}`;
  else if (source.paragraphs) first = `${UiText.paragraph} ${source.line_start}`;
  else if (source.ocr) first = '';
  else if (source.line_start === source.line_end) first = `${UiText.lines} ${source.line_start}`;
  else first = `${UiText.lines} ${source.line_start}–${source.line_end}`;
  if (!source.ocr) return first;
  return first ? `${first} · ${UiText.fromImage}` : UiText.fromImage;
}

export interface ShownSources {
  shown: AnswerSource[];
  // The toggle link's text, or null when there is no toggle.
  toggle: string | null;
}

export function shown_sources(message: Pick<AssistantMessage, 'sources' | 'validLabels' | 'showAll'>): ShownSources {
  const valid = message.sources.filter((s) => message.validLabels.includes(s.label));
  const showAll = message.showAll === true;
  const shown = showAll || valid.length === 0 ? message.sources : valid;
  const hasToggle = showAll || (message.sources.length > valid.length && message.validLabels.length > 0);
  const toggle = !hasToggle
    ? null
    : showAll
      ? UiText.showCitedOnly
      : UiText.showAllSources(message.sources.length);
  return { shown, toggle };
}
