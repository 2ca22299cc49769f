// Indexing queued documents. Sections: progress; reading one file; the
// dispatch to readers (with the PDF and image paths); the vision pass; reuse of orphan
// vectors; the run and one document.
#include "core/index/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <variant>

#include "core/extract/markdown.hpp"
#include "core/extract/ocr.hpp"
#include "core/extract/pdf_errors.hpp"
#include "core/extract/pdf_extractor.hpp"
#include "core/extract/readers.hpp"
#include "core/extract/text.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"

namespace tavro {

// ---- Progress ------------------------------------------------------------------------

IndexDoneEvent index_done_event(const IndexSummary& s) {
  return IndexDoneEvent{s.indexed, s.unchanged_by_hash, s.errors, s.requeued,
                        s.waiting, s.removed,           s.chunks};
}

namespace {

void wait_while_answering(const ProgressContext& context) {
  while (context.service.answering.load()) context.seams.pause(ANSWERING_POLL);
}

std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// ---- Reading one file --------------------------------------------------------------------

constexpr std::size_t READ_PIECE = 1 << 20;

// The whole file, at most `limit` + 1 bytes: a file that grew past its limit while
// being read comes back cut, and its length then differs from the first size read.
std::expected<Bytes, platform::FileError> read_whole(platform::OpenFile& file,
                                                     std::uint64_t size_hint, std::uint64_t limit) {
  Bytes bytes;
  bytes.resize(static_cast<std::size_t>(std::min(size_hint, limit)) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > limit) break;
      bytes.resize(std::min<std::uint64_t>(bytes.size() * 2, limit + 1));
    }
    const auto n = file.read_at(std::as_writable_bytes(std::span(bytes).subspan(filled)), filled);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  bytes.resize(filled);
  return bytes;
}

// The SHA-256 of a file read in pieces: PDFs are never held whole in memory here.
std::expected<std::string, platform::FileError> hash_streaming(platform::OpenFile& file) {
  Sha256 hasher;
  Bytes piece(READ_PIECE);
  std::uint64_t offset = 0;
  for (;;) {
    const auto n = file.read_at(std::as_writable_bytes(std::span(piece)), offset);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hasher.update(ByteSpan(piece).first(*n));
    offset += *n;
  }
  return hasher.finish_hex();
}

// ---- Dispatch ----------------------------------------------------------------------------

// How the dispatch can end a document without a document.
struct Requeue {};
struct ErrorText {
  std::string text;
};
using DispatchStop = std::variant<ExtractError, Requeue, ErrorText>;
using DispatchResult = std::expected<ExtractedDocument, DispatchStop>;

// The readers built so far; a media type whose reader is not here yet ends with
// "mediatypen {} stöds inte".
DocumentReader reader_function(ReaderKind kind) {
  switch (kind) {
    case ReaderKind::PlainText: return extract_plain_text;
    case ReaderKind::Markdown: return extract_markdown;
    default: return nullptr;
  }
}

std::string lower_extension(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

ExtractedDocument empty_document(std::string_view title) {
  ExtractedDocument document;
  document.title = std::string(title);
  return document;
}

DispatchResult image_path(const ReaderContext& readers, const std::filesystem::path& path,
                          std::string_view rel_path, const Bytes& bytes,
                          std::string_view fallback_title) {
  ExtractedDocument document = empty_document(fallback_title);
  if (readers.ocr_enabled) {
    if (!readers.pdf_extractor) return std::unexpected(Requeue{});
    auto text = readers.pdf_extractor->ocr_image(path);
    if (!text) {
      if (std::holds_alternative<PdfError::Missing>(text.error().value)) {
        return std::unexpected(Requeue{});
      }
      return std::unexpected(ErrorText{pdf_error_message(text.error())});
    }
    if (auto recognised = ocr_text_to_document(*text, fallback_title)) {
      document = std::move(*recognised);
    }
  }
  if (count_alphanumerics(document.blocks) <= 149 && readers.image_describer) {
    if (auto media_type = vision_media_type(lower_extension(rel_path))) {
      document.images.push_back(DocumentImage{.bytes = bytes,
                                              .media_type = std::move(*media_type),
                                              .page = std::nullopt,
                                              .after_block = document.blocks.size()});
    }
  }
  return document;
}

DispatchResult dispatch(const ReaderContext& readers, std::string_view media_type,
                        const std::filesystem::path& path, std::string_view rel_path,
                        const Bytes& bytes, std::string_view fallback_title) {
  const auto entry = reader_for_media_type(media_type);
  if (entry && entry->reader == ReaderKind::Pdf) {
    if (!readers.pdf_extractor) return std::unexpected(Requeue{});
    // Turning page texts into a document comes with the PDF reader; until then a PDF
    // that could be read ends like any format without its reader.
    return std::unexpected(ErrorText{unsupported_media_type_text(media_type)});
  }
  if (entry && entry->reader == ReaderKind::Image) {
    return image_path(readers, path, rel_path, bytes, fallback_title);
  }
  const DocumentReader reader = entry ? reader_function(entry->reader) : nullptr;
  if (reader == nullptr) {
    return std::unexpected(ErrorText{unsupported_media_type_text(media_type)});
  }
  auto document = reader(bytes, fallback_title);
  if (!document) return std::unexpected(document.error());
  return std::move(*document);
}

// ---- Storage -----------------------------------------------------------------------------

std::vector<std::byte> vector_to_blob(const Vector& vector) {
  std::vector<std::byte> blob(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) {
      blob[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xff);
    }
  }
  return blob;
}

}  // namespace

void report_index_progress(const ProgressContext& context, std::string_view current,
                           std::uint64_t done, std::uint64_t total) {
  wait_while_answering(context);
  if (context.callback) context.callback(IndexProgressEvent{done, total, std::string(current)});
}

// ---- The vision pass ---------------------------------------------------------------------

void describe_images(const ImageDescriber* describer, ExtractedDocument& document) {
  std::vector<DocumentImage> images = std::move(document.images);
  document.images.clear();
  if (describer == nullptr || !*describer) return;

  const std::size_t blocks_before = document.blocks.size();
  std::vector<std::pair<std::size_t, Block>> prepared;  // position, block
  const std::size_t count = std::min(images.size(), MAX_DESCRIBED_IMAGES);
  for (std::size_t i = 0; i < count; ++i) {
    const DocumentImage& image = images[i];
    auto answer = (*describer)(image.bytes, image.media_type);
    if (!answer) continue;
    const std::string text(trim_white_space(*answer));
    if (text.empty() || text == "INGEN") continue;

    const std::size_t p = std::min(image.after_block, blocks_before);
    Block block;
    block.text = fmt::format("Beskrivning av bild: {}", text);
    block.kind = BlockKind::Paragraph;
    if (p > 0) {
      const Block& before = document.blocks[p - 1];
      block.heading_path = before.heading_path;
      block.locator.line_start = before.locator.line_end;
      block.locator.line_end = before.locator.line_end;
      block.locator.paragraphs = before.locator.paragraphs;
    }
    block.locator.page = image.page;
    block.locator.ocr = false;
    block.locator.vision = true;
    prepared.emplace_back(p, std::move(block));
  }
  if (prepared.empty()) return;
  std::stable_sort(prepared.begin(), prepared.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Positions count the list as it was before the pass; images at one position keep
  // their order.
  std::vector<Block> merged;
  merged.reserve(blocks_before + prepared.size());
  std::size_t next = 0;
  for (std::size_t p = 0; p <= blocks_before; ++p) {
    while (next < prepared.size() && prepared[next].first == p) {
      merged.push_back(std::move(prepared[next].second));
      ++next;
    }
    if (p < blocks_before) merged.push_back(std::move(document.blocks[p]));
  }
  document.blocks = std::move(merged);
}

// ---- Reuse of orphan vectors -------------------------------------------------------------

std::vector<Vector> decode_reused_vectors(const std::vector<std::vector<std::byte>>& blobs) {
  std::vector<Vector> vectors;
  vectors.reserve(blobs.size());
  for (const auto& blob : blobs) {
    Vector vector(blob.size() / 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) {
        bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
      }
      vector[i] = std::bit_cast<float>(bits);
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

LibraryResult<std::optional<std::vector<Vector>>> reuse_orphan_vectors(
    Store& store, std::string_view hash, std::int64_t profile_id, std::string_view title,
    const std::vector<Chunk>& chunks) {
  if (chunks.empty()) return std::nullopt;
  Database& db = store.db();
  std::vector<std::int64_t> orphans;
  {
    auto stmt = TAVRO_TRY(db.prepare(
        "SELECT id FROM documents WHERE status = 'orphan' AND hash = ?1 AND title = ?2"));
    stmt.bind_all(hash, title);
    while (TAVRO_TRY(stmt.step())) orphans.push_back(stmt.column_int64(0));
  }
  auto rows = TAVRO_TRY(
      db.prepare("SELECT c.text, e.vector FROM chunks c JOIN embeddings e ON e.chunk_id = c.id "
                 "WHERE c.document_id = ?1 AND e.profile_id = ?2 ORDER BY c.ordinal"));
  for (const std::int64_t orphan : orphans) {
    rows.reset();
    rows.bind_all(orphan, profile_id);
    std::vector<std::vector<std::byte>> blobs;
    bool fits = true;
    while (TAVRO_TRY(rows.step())) {
      if (blobs.size() >= chunks.size() || rows.column_text(0) != chunks[blobs.size()].text) {
        fits = false;
        break;
      }
      blobs.push_back(rows.column_blob(1));
    }
    if (fits && blobs.size() == chunks.size()) return decode_reused_vectors(blobs);
  }
  return std::nullopt;
}

// ---- The run -----------------------------------------------------------------------------

namespace {

struct QueuedDocument {
  std::int64_t id = 0;
  std::string rel_path;
  std::string media_type;
  std::optional<std::string> hash;
};

LibraryResult<std::vector<QueuedDocument>> read_queued(Store& store, std::int64_t source_id) {
  auto stmt =
      TAVRO_TRY(store.db().prepare("SELECT id, rel_path, media_type, hash FROM documents "
                                   "WHERE source_id = ?1 AND status = 'queued' ORDER BY id"));
  stmt.bind(1, source_id);
  std::vector<QueuedDocument> out;
  while (TAVRO_TRY(stmt.step())) {
    out.push_back(QueuedDocument{stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2),
                                 stmt.column_optional_text(3)});
  }
  return out;
}

LibraryResult<void> set_error_only(Store& store, std::int64_t id, std::string_view text) {
  return store.db().execute("UPDATE documents SET error = ?2 WHERE id = ?1", id, text);
}

// The unsupported row drops the document's chunks with it, so that a later touch
// cannot bring back passages of an earlier version as "indexed".
LibraryResult<void> write_unsupported(Store& store, std::int64_t id, std::string_view text,
                                      std::string_view hash, const platform::FileMetadata& meta) {
  Database& db = store.db();
  auto transaction = TAVRO_TRY(Transaction::begin(db));
  TAVRO_TRY(db.execute("DELETE FROM chunks WHERE document_id = ?1", id));
  TAVRO_TRY(
      db.execute("UPDATE documents SET status = 'unsupported', error = ?2, hash = ?3, size = ?4, "
                 "mtime = ?5 WHERE id = ?1",
                 id, text, hash, static_cast<std::int64_t>(meta.size), meta.mtime_ms));
  TAVRO_TRY(transaction.commit());
  return {};
}

std::string cannot_read_text(const platform::FileError& error) {
  return fmt::format("kunde inte läsa filen: {}", error.text());
}

struct RunState {
  Store& store;
  const ReaderContext& readers;
  std::int64_t profile_id;
  std::uint32_t dimensions;
  const std::filesystem::path& root;
  const EmbeddingContext& embedding;
  const ChunkOptions& options;
  const ProgressContext& progress;
  IndexSummary summary;
};

ServiceResult<void> index_one(RunState& run, const QueuedDocument& doc) {
  Store& store = run.store;
  IndexSummary& summary = run.summary;
  const std::filesystem::path path = run.root / doc.rel_path;
  const auto entry = reader_for_media_type(doc.media_type);

  // A file that cannot be opened for a lock waits like a locked read would.
  const auto on_file_error = [&](const platform::FileError& error) -> ServiceResult<void> {
    switch (error.kind) {
      case platform::FileError::Kind::NotFound:
        TAVRO_TRY(store.db().execute("DELETE FROM documents WHERE id = ?1", doc.id));
        ++summary.removed;
        return {};
      case platform::FileError::Kind::Locked:
        TAVRO_TRY(set_error_only(store, doc.id, LOCKED_FILE_TEXT));
        ++summary.waiting;
        return {};
      case platform::FileError::Kind::Other: break;
    }
    TAVRO_TRY(mark_document_error(store, doc.id, cannot_read_text(error)));
    ++summary.errors;
    return {};
  };

  auto file = run.progress.seams.file_system().open_file(path);
  if (!file) return on_file_error(file.error());
  const auto meta = (*file)->metadata();
  if (!meta) return on_file_error(meta.error());

  const bool is_pdf = entry && entry->reader == ReaderKind::Pdf;
  const std::optional<std::uint64_t> cap =
      entry ? entry->size_cap : std::optional<std::uint64_t>(DEFAULT_SIZE_CAP);
  if (cap && meta->size > *cap) {
    TAVRO_TRY(mark_document_error(store, doc.id, file_too_large_text(*cap)));
    ++summary.errors;
    return {};
  }
  if (meta->cloud_placeholder) {
    TAVRO_TRY(set_error_only(store, doc.id, CLOUD_FILE_TEXT));
    ++summary.cloud_only;
    return {};
  }
  const std::int64_t settle_ms = store.settle_time().count();
  if (settle_ms != 0) {
    const std::int64_t age = now_ms() - meta->mtime_ms;
    if (age >= 0 && age < settle_ms) {
      ++summary.waiting;
      return {};
    }
  }

  Bytes bytes;
  std::string hash;
  if (is_pdf) {
    auto digest = hash_streaming(**file);
    if (!digest) return on_file_error(digest.error());
    hash = std::move(*digest);
  } else {
    auto read = read_whole(**file, meta->size, cap.value_or(DEFAULT_SIZE_CAP));
    if (!read) return on_file_error(read.error());
    bytes = std::move(*read);
  }

  const auto again = (*file)->metadata();
  if (!again || again->size != meta->size || again->mtime_ms != meta->mtime_ms ||
      (!is_pdf && bytes.size() != meta->size)) {
    ++summary.requeued;
    ++summary.waiting;
    return {};
  }
  file->reset();  // the readers take bytes or a path; the descriptor is done

  if (!is_pdf) hash = sha256_hex(bytes);
  if (doc.hash && *doc.hash == hash && TAVRO_TRY(count_chunks_of_document(store, doc.id)) > 0) {
    TAVRO_TRY(store.db().execute(
        "UPDATE documents SET size = ?2, mtime = ?3, status = 'indexed', error = '' "
        "WHERE id = ?1",
        doc.id, static_cast<std::int64_t>(meta->size), meta->mtime_ms));
    ++summary.unchanged_by_hash;
    return {};
  }

  const std::string fallback_title = fallback_title_for_path(std::filesystem::path(doc.rel_path));
  auto extracted = dispatch(run.readers, doc.media_type, path, doc.rel_path, bytes, fallback_title);
  if (!extracted) {
    auto& stop = extracted.error();
    if (std::holds_alternative<Requeue>(stop)) {
      ++summary.requeued;
      return {};
    }
    if (auto* text = std::get_if<ErrorText>(&stop)) {
      TAVRO_TRY(mark_document_error(store, doc.id, text->text));
      ++summary.errors;
      return {};
    }
    const auto& error = std::get<ExtractError>(stop);
    if (std::holds_alternative<ExtractError::ScannedPdf>(error.value)) {
      TAVRO_TRY(write_unsupported(store, doc.id, error.text(), hash, *meta));
      ++summary.unsupported;
    } else {
      TAVRO_TRY(mark_document_error(store, doc.id, error.text()));
      ++summary.errors;
    }
    return {};
  }
  ExtractedDocument& document = *extracted;
  bytes = Bytes();  // the images hold their own copies

  describe_images(run.readers.image_describer.get(), document);
  if (document.blocks.empty()) {
    std::string text = ExtractError(ExtractError::ScannedPdf{}).text();
    if (doc.media_type.starts_with("image/")) {
      text = std::string(run.readers.ocr_enabled || run.readers.image_describer
                             ? NO_TEXT_IN_IMAGE_TEXT
                             : OCR_OFF_TEXT);
    }
    TAVRO_TRY(write_unsupported(store, doc.id, text, hash, *meta));
    ++summary.unsupported;
    return {};
  }

  const std::vector<Chunk> chunks = chunk_blocks(document.blocks, run.options);
  const std::vector<std::string> inputs = embedding_inputs(chunks, document.title);

  std::vector<Vector> vectors;
  if (auto reused =
          TAVRO_TRY(reuse_orphan_vectors(store, hash, run.profile_id, document.title, chunks))) {
    vectors = std::move(*reused);
    summary.reused_vectors += vectors.size();
  } else if (!inputs.empty()) {
    vectors =
        TAVRO_TRY(embed_documents_retrying(*run.embedding.engine, *run.embedding.client, inputs));
  }

  const bool shaped = vectors.size() == chunks.size() &&
                      std::all_of(vectors.begin(), vectors.end(),
                                  [&](const Vector& v) { return v.size() == run.dimensions; });
  if (!shaped) {
    TAVRO_TRY(mark_document_error(store, doc.id, UNEXPECTED_VECTORS_TEXT));
    ++summary.errors;
    return {};
  }

  Database& db = store.db();
  auto transaction = TAVRO_TRY(Transaction::begin(db));
  TAVRO_TRY(db.execute("DELETE FROM chunks WHERE document_id = ?1", doc.id));
  auto insert_chunk = TAVRO_TRY(db.prepare(
      "INSERT INTO chunks(document_id, ordinal, text, locator_json, heading_path, token_count) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  auto insert_vector = TAVRO_TRY(
      db.prepare("INSERT INTO embeddings(chunk_id, profile_id, vector) VALUES (?1, ?2, ?3)"));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& chunk = chunks[i];
    insert_chunk.reset();
    insert_chunk.bind_all(doc.id, chunk.ordinal, chunk.text, locator_json(chunk.locator),
                          chunk.heading_path, chunk.token_count);
    TAVRO_TRY(insert_chunk.run());
    const std::vector<std::byte> blob = vector_to_blob(vectors[i]);
    insert_vector.reset();
    insert_vector.bind_all(db.last_insert_rowid(), run.profile_id,
                           std::span<const std::byte>(blob));
    TAVRO_TRY(insert_vector.run());
  }
  TAVRO_TRY(db.execute(
      "UPDATE documents SET title = ?2, hash = ?3, size = ?4, mtime = ?5, status = 'indexed', "
      "error = '' WHERE id = ?1",
      doc.id, document.title, hash, static_cast<std::int64_t>(meta->size), meta->mtime_ms));
  TAVRO_TRY(transaction.commit());
  ++summary.indexed;
  summary.chunks += chunks.size();
  return {};
}

}  // namespace

ServiceResult<IndexSummary> index_queued(Store& store, std::int64_t source_id,
                                         const ReaderContext& readers,
                                         const EmbeddingContext& embedding,
                                         const ChunkOptions& options,
                                         const ProgressContext& progress) {
  const EmbeddingProfile& profile = embedding.client->profile();
  const std::int64_t profile_id = TAVRO_TRY(ensure_embedding_profile(store, profile));
  const std::filesystem::path root = TAVRO_TRY(source_root_path(store, source_id));
  const std::vector<QueuedDocument> queued = TAVRO_TRY(read_queued(store, source_id));
  const std::uint64_t total = queued.size();

  RunState run{store, readers, profile_id, profile.dimensions, root, embedding, options, progress, {}};
  for (std::uint64_t k = 0; k < total; ++k) {
    report_index_progress(progress, queued[k].rel_path, k, total);
    TAVRO_TRY(index_one(run, queued[k]));
  }

  if (TAVRO_TRY(count_queued_documents(store, source_id)) == 0) {
    TAVRO_TRY(store.db().execute("DELETE FROM documents WHERE source_id = ?1 AND status = 'orphan'",
                                 source_id));
  }
  report_index_progress(progress, "", total, total);
  return run.summary;
}

}  // namespace tavro
