// The one component of the page that sets inner HTML. Whatever it is given passes
// DOMPurify first, allowing exactly what the answer renderer emits and no attribute that
// can hold an address: the text comes from a model reading the user's documents, and a
// gap in one Markdown release must not put live markup beside the command bridge.
//
// Runs on the page's thread. A click that lands on a citation button reports its label.
// While an answer streams only its last blocks change; the blocks before them are neither
// sanitised nor drawn again.

import DOMPurify from 'dompurify';
import { memo } from 'preact/compat';
import { useLayoutEffect, useRef } from 'preact/hooks';

const ALLOWED_TAGS = [
  'p', 'br', 'em', 'strong', 'del', 'blockquote', 'hr',
  'ul', 'ol', 'li', 'input',
  'table', 'thead', 'tbody', 'tr', 'th', 'td',
  'pre', 'code',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'span', 'button',
];
const ALLOWED_ATTR = ['class', 'title', 'data-label', 'type', 'checked', 'disabled', 'align', 'start'];

let purifier: ReturnType<typeof DOMPurify> | null = null;

function sanitizer(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  purifier = DOMPurify(window);
  purifier.addHook('afterSanitizeAttributes', (node) => {
    // A task list's box is the only input there is, and it cannot be changed.
    if (node.nodeName === 'INPUT') {
      if (node.getAttribute('type') !== 'checkbox') node.remove();
      else node.setAttribute('disabled', '');
    }
  });
  return purifier;
}

export function sanitize_answer(html: string): DocumentFragment {
  return sanitizer().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment;
}

// What one block shows: its HTML and the nodes made from it.
interface Shown {
  html: string;
  nodes: ChildNode[];
}

// Brings `el` from the blocks in `shown` to `blocks`: the blocks up to the first that
// differs stay as they are, the rest are sanitised and drawn anew.
function showBlocks(el: HTMLElement, shown: Shown[], blocks: readonly string[]): Shown[] {
  let same = 0;
  while (same < shown.length && same < blocks.length && shown[same].html === blocks[same]) same++;
  for (const old of shown.slice(same)) for (const node of old.nodes) node.remove();
  const next = shown.slice(0, same);
  for (const html of blocks.slice(same)) {
    const fragment = sanitize_answer(html);
    const nodes = Array.from(fragment.childNodes);
    el.append(fragment);
    next.push({ html, nodes });
  }
  return next;
}

export interface AnswerHtmlProps {
  // The HTML in top-level blocks (`render_blocks`).
  blocks: readonly string[];
  class?: string;
  onCite?: (label: string) => void;
}

export const AnswerHtml = memo(function AnswerHtml({ blocks, class: cls, onCite }: AnswerHtmlProps) {
  const onClick = (e: MouseEvent) => {
    const target = e.target as Element | null;
    const cite = target?.closest?.('.cite');
    const label = cite?.getAttribute('data-label');
    if (label && onCite) onCite(label);
  };
  const el = useRef<HTMLDivElement>(null);
  const shown = useRef<Shown[]>([]);
  useLayoutEffect(() => {
    if (el.current) shown.current = showBlocks(el.current, shown.current, blocks);
  }, [blocks]);
  return <div ref={el} class={cls} onClick={onClick} />;
});
