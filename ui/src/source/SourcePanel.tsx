// The panel beside the chat that shows one cited passage: where it comes from, how its
// text was obtained, whether the document has changed, and the text itself.
// State and callbacks come from the shell.

import { ExternalLink, Info, ScanText, Sparkles, TriangleAlert, X } from 'lucide-preact';
import { AnswerHtml } from '../chat/AnswerHtml';
import { format_locator, heading_text, render_blocks } from '../chat/render';
import { FILE_KIND_ICON, file_kind } from '../files';
import { UiText } from '../text';
import type { SourceSelection } from '../types';

const VERSION_CHARS = 8;

export interface SourcePanelProps {
  source: SourceSelection;
  onClose: () => void;
  onOpenOriginal: (relPath: string) => void;
}

export function SourcePanel({ source, onClose, onOpenOriginal }: SourcePanelProps) {
  return (
    <aside class="source-panel" role="dialog" aria-label={UiText.sourcePanel}>
      <header class="source-panel-header">
        <span class="source-panel-title">
          {UiText.sourcePanel} <span class="source-panel-label mono">{source.label}</span>
        </span>
        <button
          type="button"
          class="btn btn-ghost btn-icon btn-sm"
          aria-label={UiText.close}
          title={UiText.close}
          onClick={onClose}
        >
          <X size={15} aria-hidden="true" />
        </button>
      </header>
      {source.detail ? (
        <Passage detail={source.detail} onOpenOriginal={onOpenOriginal} />
      ) : (
        <div class="source-panel-body">
          <div class="alert alert-warning">
            <TriangleAlert size={14} class="icon" aria-hidden="true" />
            <span>{UiText.sourceGone}</span>
          </div>
        </div>
      )}
    </aside>
  );
}

function Passage({
  detail,
  onOpenOriginal,
}: {
  detail: NonNullable<SourceSelection['detail']>;
  onOpenOriginal: (relPath: string) => void;
}) {
  const kind = file_kind(detail.rel_path);
  const Icon = FILE_KIND_ICON[kind];
  const heading = heading_text(detail);
  const asMarkdown = detail.vision || kind === 'md';
  return (
    <div class="source-panel-body">
      <h2 class="source-title">{detail.title}</h2>
      {heading && <p class="source-heading">{heading}</p>}
      <div class="source-badges">
        <span class="badge badge-outline">
          <Icon size={12} aria-hidden="true" />
          {detail.rel_path}
        </span>
        <span class="badge">{format_locator(detail)}</span>
        {detail.ocr && (
          <span class="badge badge-purple">
            <ScanText size={12} aria-hidden="true" /> OCR
          </span>
        )}
        {detail.vision && (
          <span class="badge badge-accent">
            <Sparkles size={12} aria-hidden="true" /> AI
          </span>
        )}
        {detail.version && (
          <span class="badge badge-outline mono" title={UiText.version}>
            {detail.version.slice(0, VERSION_CHARS)}
          </span>
        )}
      </div>
      {detail.ocr && (
        <div class="alert alert-info">
          <Info size={14} class="icon" aria-hidden="true" />
          <span>{UiText.ocrNote}</span>
        </div>
      )}
      {detail.vision && (
        <div class="alert alert-info">
          <Info size={14} class="icon" aria-hidden="true" />
          <span>{UiText.visionDescNote}</span>
        </div>
      )}
      {detail.document_status !== 'indexed' && (
        <div class="alert alert-warning">
          <TriangleAlert size={14} class="icon" aria-hidden="true" />
          <span>{UiText.sourceStale}</span>
        </div>
      )}
      <div>
        <button type="button" class="btn btn-secondary btn-sm" onClick={() => onOpenOriginal(detail.rel_path)}>
          <ExternalLink size={13} aria-hidden="true" />
          {UiText.openOriginal}
        </button>
      </div>
      {asMarkdown ? (
        <AnswerHtml class="source-text md" blocks={render_blocks(detail.text, { cites: false })} />
      ) : (
        <pre class="source-text source-plain">{detail.text}</pre>
      )}
    </div>
  );
}
