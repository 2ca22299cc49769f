// The chat: the conversation, each finished answer's notes and sources, and the dock with
// the alert, the engine line, the composer and the key hints. State and callbacks come
// from the shell; this screen calls nothing itself.
//
// A finished message renders its Markdown once: messages are memoised by identity, and
// the shell replaces only the record that changed.

import { ArrowUp, Folder, Sparkles, Square, TriangleAlert, X } from 'lucide-preact';
import type { Ref } from 'preact';
import { memo } from 'preact/compat';
import { useCallback, useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { FILE_KIND_ICON, file_kind } from '../files';
import { UiText } from '../text';
import type { AnswerSource, AssistantMessage, Message } from '../types';
import { AnswerHtml } from './AnswerHtml';
import { format_locator, heading_text, render_blocks, shown_sources } from './render';

const COMPOSER_MIN = 32;
const COMPOSER_MAX = 160;

export interface ChatViewProps {
  messages: Message[];
  appName: string;
  asking: boolean;
  engineMsg: string;
  error: string;
  question: string;
  hasRoot: boolean;
  needModels: boolean;
  chatEl: Ref<HTMLDivElement>;
  // Kept, laid out but inert under the status view while it stands in its place, so
  // coming back neither draws nor lays out the whole conversation again.
  hidden?: boolean;
  onQuestion: (text: string) => void;
  onSubmit: () => void;
  onCancel: () => void;
  onOpenSource: (message: AssistantMessage, label: string) => void;
  onToggleShowAll: (message: AssistantMessage) => void;
  onClearError: () => void;
  onOpenSettings: () => void;
  onChooseRoot: () => void;
}

export function ChatView(props: ChatViewProps) {
  return (
    <div class="chat" inert={props.hidden} aria-hidden={props.hidden ? 'true' : undefined}>
      <div class="chat-scroll" ref={props.chatEl}>
        <div class="chat-column chat-messages">
          {props.messages.length === 0 ? (
            <EmptyState hasRoot={props.hasRoot} onChooseRoot={props.onChooseRoot} />
          ) : (
            props.messages.map((m, i) =>
              m.role === 'user' ? (
                <UserBubble key={i} text={m.text} />
              ) : (
                <Answer
                  key={i}
                  message={m}
                  appName={props.appName}
                  onOpenSource={props.onOpenSource}
                  onToggleShowAll={props.onToggleShowAll}
                />
              ),
            )
          )}
        </div>
      </div>
      <Dock {...props} />
    </div>
  );
}

function EmptyState({ hasRoot, onChooseRoot }: { hasRoot: boolean; onChooseRoot: () => void }) {
  return (
    <div class="chat-empty">
      <div class="chat-empty-icon">
        <Sparkles size={22} aria-hidden="true" />
      </div>
      <h1 class="chat-empty-title">{UiText.emptyTitle}</h1>
      <p class="chat-empty-text">{UiText.emptyChat}</p>
      {!hasRoot && (
        <button type="button" class="btn btn-primary" onClick={onChooseRoot}>
          <Folder size={15} aria-hidden="true" />
          {UiText.chooseRoot}
        </button>
      )}
    </div>
  );
}

const UserBubble = memo(function UserBubble({ text }: { text: string }) {
  return (
    <div class="msg msg-user">
      <div class="bubble">{text}</div>
    </div>
  );
});

interface AnswerProps {
  message: AssistantMessage;
  appName: string;
  onOpenSource: (message: AssistantMessage, label: string) => void;
  onToggleShowAll: (message: AssistantMessage) => void;
}

const Answer = memo(function Answer({ message, appName, onOpenSource, onToggleShowAll }: AnswerProps) {
  const blocks = useMemo(
    () => render_blocks(message.text, { invalid: message.invalid, streaming: message.streaming }),
    [message.text, message.invalid, message.streaming],
  );
  const onCite = useCallback((label: string) => onOpenSource(message, label), [message, onOpenSource]);
  return (
    <div class="msg msg-assistant">
      <div class="avatar" aria-hidden="true">
        <Sparkles size={14} />
      </div>
      <div class="msg-body">
        <div class="msg-name">{appName}</div>
        <AnswerHtml class="answer md" blocks={blocks} onCite={onCite} />
        {!message.streaming && <Notes message={message} />}
        {!message.streaming && message.sources.length > 0 && !message.abstained && (
          <Sources message={message} onOpenSource={onOpenSource} onToggleShowAll={onToggleShowAll} />
        )}
      </div>
    </div>
  );
});

function Notes({ message }: { message: AssistantMessage }) {
  const warn = <TriangleAlert size={14} class="icon" aria-hidden="true" />;
  return (
    <>
      {message.cancelled && <p class="note">{UiText.cancelled}</p>}
      {message.stale && (
        <p class="note note-error">
          {warn}
          {UiText.staleAnswer}
        </p>
      )}
      {message.invalid.length > 0 && (
        <p class="note note-error">
          {warn}
          {`${UiText.invalidSource}: ${message.invalid.join(', ')}`}
        </p>
      )}
      {message.unsupportedQuotes.length > 0 && (
        <p class="note note-error">
          {warn}
          {UiText.unsupportedQuote}
        </p>
      )}
    </>
  );
}

function Sources({
  message,
  onOpenSource,
  onToggleShowAll,
}: Pick<AnswerProps, 'message' | 'onOpenSource' | 'onToggleShowAll'>) {
  const { shown, toggle } = shown_sources(message);
  return (
    <div class="sources">
      <p class="eyebrow">{UiText.sources}</p>
      <div class="source-grid">
        {shown.map((s) => (
          <SourceCard key={s.label} source={s} onOpen={() => onOpenSource(message, s.label)} />
        ))}
      </div>
      {toggle && (
        <button type="button" class="link-btn sources-toggle" onClick={() => onToggleShowAll(message)}>
          {toggle}
        </button>
      )}
    </div>
  );
}

function SourceCard({ source, onOpen }: { source: AnswerSource; onOpen: () => void }) {
  const Icon = FILE_KIND_ICON[file_kind(source.rel_path)];
  const heading = heading_text(source);
  const locator = format_locator(source);
  return (
    <button type="button" class="card card-interactive source-card" title={source.rel_path} onClick={onOpen}>
      <span class="source-card-top">
        <Icon size={15} class="source-card-icon" aria-hidden="true" />
        <span class="source-card-label mono">{source.label}</span>
        <span class="source-card-title">{source.title}</span>
      </span>
      <span class="source-card-where">{heading ? `${heading} · ${locator}` : locator}</span>
    </button>
  );
}

function Dock(props: ChatViewProps) {
  const input = useRef<HTMLTextAreaElement>(null);
  // The composer grows with its text, up to its largest height; while empty, with its
  // placeholder. The text wraps anew when the box's width changes (the source panel
  // opening, the window or the sidebar resized), so the height follows the width too.
  useLayoutEffect(() => {
    if (input.current) fitComposer(input.current);
  }, [props.question]);
  useLayoutEffect(() => {
    const el = input.current;
    if (!el || typeof ResizeObserver !== 'function') return;
    let width = el.clientWidth;
    // Only a new width: the height set here must not start another round.
    const observer = new ResizeObserver(() => {
      if (el.clientWidth === width) return;
      width = el.clientWidth;
      fitComposer(el);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    // An Enter that confirms an input method's composed text is not a send.
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      props.onSubmit();
    }
  };
  const blank = props.question.trim() === '';
  return (
    <div class="chat-column dock">
      {props.error && (
        <div class="alert alert-error chat-alert" role="alert">
          <span class="chat-alert-text">{props.error}</span>
          <button
            type="button"
            class="btn btn-ghost btn-icon btn-sm"
            aria-label={UiText.close}
            title={UiText.close}
            onClick={props.onClearError}
          >
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      )}
      {props.asking && props.engineMsg !== '' && (
        <div class="engine-line">
          <span class="spinner" aria-hidden="true" />
          <span>{props.engineMsg}</span>
        </div>
      )}
      <form
        class="composer"
        onSubmit={(e) => {
          e.preventDefault();
          props.onSubmit();
        }}
      >
        <textarea
          ref={input}
          class="composer-input"
          rows={1}
          placeholder={UiText.askPlaceholder}
          aria-label={UiText.askPlaceholder}
          value={props.question}
          onInput={(e) => props.onQuestion((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={onKeyDown}
        />
        {props.asking ? (
          <button
            type="button"
            class="btn btn-secondary btn-icon composer-btn"
            title={UiText.stop}
            aria-label={UiText.stop}
            onClick={props.onCancel}
          >
            <Square size={13} fill="currentColor" aria-hidden="true" />
          </button>
        ) : (
          <button
            type="submit"
            class="btn btn-primary btn-icon composer-btn"
            title={UiText.ask}
            aria-label={UiText.ask}
            disabled={blank}
          >
            <ArrowUp size={16} aria-hidden="true" />
          </button>
        )}
      </form>
      <div class="foot-line">
        {props.needModels ? (
          <>
            <span>{UiText.needModels}</span>{' '}
            <button type="button" class="link-btn" onClick={props.onOpenSettings}>
              {UiText.settings}
            </button>
          </>
        ) : (
          // Each hint stays whole on its line; a narrow column breaks the line between them.
          <span class="foot-keys">
            <span class="foot-hint">
              <kbd class="kbd">Enter</kbd> {UiText.sendHint} ·
            </span>{' '}
            <span class="foot-hint">
              <kbd class="kbd">Shift</kbd>+<kbd class="kbd">Enter</kbd> {UiText.newlineHint}
            </span>
          </span>
        )}
      </div>
    </div>
  );
}

function fitComposer(el: HTMLTextAreaElement) {
  el.style.height = 'auto';
  el.style.height = `${Math.min(COMPOSER_MAX, Math.max(COMPOSER_MIN, el.scrollHeight))}px`;
}
