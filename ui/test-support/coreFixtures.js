// The state snapshot and the answer sources that the page's tests answer with, shared by
// the Vitest tables and the browser tests.

export function snapshot(over = {}) {
  return {
    root: '/home/anna/Dokument',
    root_available: true,
    folders: [],
    missing_folders: [],
    status_counts: [],
    models_ready: true,
    ocr: false,
    vision: false,
    vision_ready: false,
    ocr_available: true,
    watch_state: 'active',
    watch_message: '',
    busy: false,
    settings: { llama_dir: '/opt/llama', models_dir: '/opt/models', device: null, vision: false },
    engine: { embedding: 'ready', generation: 'ready', embedding_device: '', generation_device: '', message: '' },
    version: '0.3.0',
    memory: true,
    memory_count: 0,
    update_check: true,
    ...over,
  };
}

export function source(label, over = {}) {
  const n = Number(label.slice(1));
  return {
    label,
    chunk_id: 100 + n,
    document_id: n,
    title: `Hyresavtal ${n}`,
    rel_path: `avtal/hyresavtal-${n}.pdf`,
    heading_path: `Hyresavtal ${n} > Uppsägning`,
    line_start: 0,
    line_end: 0,
    page: n + 2,
    paragraphs: false,
    ocr: false,
    vision: false,
    ...over,
  };
}
