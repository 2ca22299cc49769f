// The one component of the page that sets inner HTML. Whatever it is given passes
// DOMPurify first, allowing exactly what the answer renderer emits and no attribute that
// can hold an address: the text comes from a model reading the user's documents, and a
// gap in one Markdown release must not put live markup beside the command bridge.
//
// Runs on the page's thread. A click that lands on a citation button reports its label.

import DOMPurify from 'dompurify';
import { memo } from 'preact/compat';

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

export function sanitize_answer(html: string): string {
  return sanitizer().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  }) as string;
}

export interface AnswerHtmlProps {
  html: string;
  class?: string;
  onCite?: (label: string) => void;
}

export const AnswerHtml = memo(function AnswerHtml({ html, class: cls, onCite }: AnswerHtmlProps) {
  const onClick = (e: MouseEvent) => {
    const target = e.target as Element | null;
    const cite = target?.closest?.('.cite');
    const label = cite?.getAttribute('data-label');
    if (label && onCite) onCite(label);
  };
  return <div class={cls} onClick={onClick} dangerouslySetInnerHTML={{ __html: sanitize_answer(html) }} />;
});
