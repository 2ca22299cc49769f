// The status view in place of the chat: the report as cards (health, documents, disk,
// conversations, engine, answer speed, unreadable documents), with copying, refreshing,
// the data folder and clearing temporary files. State and callbacks come from the shell.

import {
  ArrowLeft,
  Check,
  CircleAlert,
  CircleCheck,
  Copy,
  Folder,
  Info,
  RefreshCw,
  Trash2,
  TriangleAlert,
  type LucideIcon,
} from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { format_size } from '../files';
import { stateWord, UiText } from '../text';
import {
  diskPercent,
  formatCount,
  formatDecimal,
  formatTime,
  overallHealth,
  recentBars,
  statusSize,
  typeBars,
  type StatusReportView,
} from './statusRules';

export interface StatusViewProps {
  report: StatusReportView | null;
  loading: boolean;
  error: string;
  copied: boolean;
  note: string;
  onBack: () => void;
  onCopy: () => void;
  onRefresh: () => void;
  onOpenDataDir: () => void;
  onClearTemp: () => void;
}

const LEVEL_ICON: Readonly<Record<string, LucideIcon>> = { ok: CircleCheck, info: Info, warn: TriangleAlert, error: CircleAlert };
const CHIP: Readonly<Record<string, string>> = { indexed: 'badge-green', error: 'badge-red', queued: 'badge-yellow' };

export function StatusView(props: StatusViewProps) {
  const r = props.report;
  return (
    <div class="status-view">
      <header class="status-header">
        <button type="button" class="btn btn-ghost btn-sm" onClick={props.onBack}>
          <ArrowLeft size={14} aria-hidden="true" />
          {UiText.statusBack}
        </button>
        <h1 class="status-title">{UiText.statusTitle}</h1>
        <div class="status-actions">
          <button type="button" class="btn btn-secondary btn-sm" disabled={!r} onClick={props.onCopy}>
            {props.copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
            {props.copied ? UiText.statusCopied : UiText.statusCopy}
          </button>
          <button type="button" class="btn btn-secondary btn-sm" disabled={props.loading} onClick={props.onRefresh}>
            <RefreshCw size={14} class={props.loading ? 'spin' : ''} aria-hidden="true" />
            {UiText.statusRefresh}
          </button>
        </div>
      </header>
      <div class="status-body">
        {props.error && (
          <div class="alert alert-error" role="alert">
            {props.error}
          </div>
        )}
        {/* A first load that failed shows its banner alone: nothing is being read any more. */}
        {r ? <Report r={r} {...props} /> : !props.error && <p class="status-loading">{UiText.statusLoading}</p>}
      </div>
    </div>
  );
}

function Card(props: { title?: string; wide?: boolean; class?: string; children: ComponentChildren }) {
  return (
    <section class={`card status-card${props.wide ? ' status-wide' : ''}${props.class ? ` ${props.class}` : ''}`}>
      {props.title && <h2 class="status-card-title">{props.title}</h2>}
      {props.children}
    </section>
  );
}

function Fact(props: { label: string; value: string }) {
  return (
    <div class="status-fact">
      <span>{props.label}</span>
      <span class="mono">{props.value}</span>
    </div>
  );
}

function Report({ r, ...props }: StatusViewProps & { r: StatusReportView }) {
  const d = r.documents;
  const c = r.conversations;
  const p = r.performance;
  const engineWord = (state: string, device: string) =>
    `${stateWord(UiText.statusEngineStates, state)}${device ? ` · ${device}` : ''}`;
  return (
    <>
      <Card wide class={`status-health status-health-${overallHealth(r.health)}`}>
        {r.health.map((h) => {
          const Icon = LEVEL_ICON[h.level] ?? Info;
          return (
            <div class={`health-line level-${h.level}`}>
              <Icon size={15} aria-hidden="true" />
              <span>{h.text}</span>
            </div>
          );
        })}
      </Card>
      <div class="status-grid">
        <Card title={UiText.statusDocuments}>
          <div class="status-big">{formatCount(d.total)}</div>
          <div class="status-chips">
            {d.by_status.map(([state, n]) => (
              <span class={`badge ${CHIP[state] ?? ''}`}>
                {stateWord(UiText.statusDocStates, state)} {formatCount(n)}
              </span>
            ))}
          </div>
          <Fact label={UiText.statusChunks} value={formatCount(d.chunks)} />
          <Fact label={UiText.statusVectors} value={formatCount(d.vectors)} />
          <Fact label={UiText.statusLastScan} value={formatTime(d.last_scan ? d.last_scan * 1000 : null)} />
          <Fact label={UiText.statusWatch} value={stateWord(UiText.statusWatchStates, d.watch_state)} />
          {d.by_type.length > 0 && (
            <>
              <h3 class="status-sub">{UiText.statusTypes}</h3>
              {typeBars(d.by_type).map((b) => (
                <Bar label={`.${b.ext}`} value={formatCount(b.count)} percent={b.percent} />
              ))}
            </>
          )}
        </Card>
        <Card title={UiText.statusDisk}>
          <div class="status-big">{statusSize(r.disk.total_bytes)}</div>
          <p class="status-muted">{UiText.statusDiskFree(format_size(r.disk.free_bytes))}</p>
          {r.disk.items.map((item) => (
            <Bar label={item.label} tip={item.path} value={statusSize(item.bytes)} percent={diskPercent(item.bytes, r.disk.total_bytes)} />
          ))}
          <div class="status-buttons">
            <button type="button" class="btn btn-secondary btn-sm" onClick={props.onOpenDataDir}>
              <Folder size={14} aria-hidden="true" />
              {UiText.statusOpenData}
            </button>
            <button type="button" class="btn btn-secondary btn-sm" onClick={props.onClearTemp}>
              <Trash2 size={14} aria-hidden="true" />
              {UiText.statusClearTemp}
            </button>
          </div>
          <p class="status-muted">{props.note || UiText.statusDiskActionsHint}</p>
        </Card>
        <Card title={UiText.statusConversations}>
          <Fact label={UiText.statusConvCount} value={formatCount(c.conversations)} />
          <Fact label={UiText.statusQuestions} value={formatCount(c.questions)} />
          <Fact label={UiText.statusMemories} value={formatCount(c.memories)} />
          <Fact label={UiText.statusOldestMemory} value={formatTime(c.memory_oldest_ms)} />
          <Fact label={UiText.statusLastUsedMemory} value={formatTime(c.memory_last_used_ms)} />
          <Fact label={UiText.statusTurnVectors} value={formatCount(c.turn_vectors)} />
        </Card>
        <Card title={UiText.statusEngine}>
          <Fact label={UiText.statusEmbedding} value={engineWord(r.engine.embedding, r.engine.embedding_device)} />
          <Fact label={UiText.statusGeneration} value={engineWord(r.engine.generation, r.engine.generation_device)} />
          <Fact label={UiText.statusVersion} value={r.version} />
          {r.engine.message && <p class="status-muted">{r.engine.message}</p>}
        </Card>
        <Card title={UiText.statusPerf} wide>
          {p.samples === 0 ? (
            <p class="status-muted">{UiText.statusPerfNone}</p>
          ) : (
            <>
              <div class="status-figures">
                <Figure value={formatDecimal(p.median_tokens_per_sec ?? 0)} caption={UiText.statusTps} />
                <Figure value={`${formatCount(p.median_first_token_ms ?? 0)} ms`} caption={UiText.statusFirstToken} />
                <Figure value={formatCount(p.samples)} caption={UiText.statusAnswers} />
              </div>
              <div class="status-recent" role="img" aria-label={UiText.statusPerfRecent}>
                {recentBars(p.recent).map((b) => (
                  <div class="recent-bar" title={b.tip} style={{ height: `${b.percent}%` }} />
                ))}
              </div>
              <p class="status-muted">{UiText.statusPerfRecent}</p>
            </>
          )}
        </Card>
        {d.errors.length > 0 && (
          <Card title={UiText.statusErrors} wide>
            {d.errors.map((e) => (
              <div class="status-error-entry">
                <strong>{e.path}</strong> <span class="status-muted">{e.message}</span>
              </div>
            ))}
          </Card>
        )}
      </div>
      <p class="status-generated">{UiText.statusGenerated(formatTime(r.generated_ms))}</p>
    </>
  );
}

function Figure(props: { value: string; caption: string }) {
  return (
    <div class="status-figure">
      <div class="status-big">{props.value}</div>
      <div class="status-muted">{props.caption}</div>
    </div>
  );
}

function Bar(props: { label: string; value: string; percent: number; tip?: string }) {
  return (
    <div class="status-bar" title={props.tip}>
      <span class="status-bar-label">{props.label}</span>
      <span class="status-bar-track">
        <span class="status-bar-fill" style={{ width: `${props.percent}%` }} />
      </span>
      <span class="mono status-bar-value">{props.value}</span>
    </div>
  );
}
