// Indexing queued documents: the run and the steps of one document. Sections:
// progress; outcomes (what becomes of a document, applied to its rows in document
// order); the steps of one document; the run.
#include "core/index/pipeline.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <variant>

#include "core/extract/readers.hpp"
#include "core/index/chunk_rows.hpp"
#include "core/index/document_file.hpp"
#include "core/index/documents.hpp"
#include "core/index/embedding_batches.hpp"
#include "core/index/reader_dispatch.hpp"
#include "core/index/root_mounts.hpp"
#include "core/index/vision_pass.hpp"
#include "core/overloaded.hpp"
#include "core/service/embedding_profiles.hpp"

namespace tavro {

// ---- Progress ------------------------------------------------------------------------

void report_index_progress(const ProgressContext& context, std::string_view current,
                           std::uint64_t done, std::uint64_t total) {
  while (context.service.answering.load()) context.seams.pause(ANSWERING_POLL);
  // The page would take it for the new root's progress.
  if (root_changed_since(context.service, context.root_mark)) return;
  if (context.callback) context.callback(IndexProgressEvent{done, total, std::string(current)});
}

namespace {

// ---- Outcomes ------------------------------------------------------------------------
//
// The steps of a document only read; what they decide is written when the document's
// turn comes, after every document before it, so rows and chunk ids follow the queue
// even while vectors are still on their way.

struct Removed {};  // the file is gone: the row goes
struct MarkedError {
  std::string text;
};
// Only the error text is set and the row stays queued: a locked file or a cloud
// placeholder.
struct ErrorTextOnly {
  std::string_view text;
  bool cloud = false;
};
// The file's drive or connection failed while it was read: the row keeps what its last
// read made it, and the next scan queues it again.
struct Unreachable {
  std::string text;
};
// Nothing is written; the row stays queued for a later pass. A file whose drive is away
// keeps its row, and its chunks, for the drive's return, only marked unavailable.
struct LeftQueued {
  bool requeued = false;
  bool waiting = false;
  bool away = false;
  bool root_away = false;  // the root itself: the rest of the queue waits for it too
};
struct Unsupported {
  std::string text;
  std::string hash;
  platform::FileMetadata meta;
};
struct Unchanged {
  platform::FileMetadata meta;
};
struct Stored {
  std::string title;
  std::string hash;
  platform::FileMetadata meta;
  std::vector<Chunk> chunks;
  std::vector<Vector> vectors;      // reused, or none yet when `embedded`
  std::vector<std::string> inputs;  // handed to the batches when `embedded`
  bool embedded = false;            // the vectors come from the embedding batches
  bool reused = false;
};
// The run ends here; every document before it is written.
struct RunFailed {
  ServiceError error;
  RunFailed(ServiceError e) : error(std::move(e)) {}
  RunFailed(LibraryError e) : error(std::move(e)) {}
};

using Outcome = std::variant<Removed, MarkedError, ErrorTextOnly, Unreachable, LeftQueued,
                             Unsupported, Unchanged, Stored, RunFailed>;
template <class T>
using Step = std::expected<T, Outcome>;

template <class T>
std::unexpected<Outcome> stop(T outcome) {
  return std::unexpected<Outcome>(std::move(outcome));
}

// What a run holds while it goes through the queue.
struct Run {
  Store& store;
  const ReaderContext& readers;
  const ChunkOptions& options;
  const ProgressContext& progress;
  std::int64_t profile_id;
  std::uint32_t dimensions;
  std::filesystem::path root;
  DriveCheck drives;
  IndexingRows documents;
  ChunkRows chunk_rows;
  std::unique_ptr<EmbeddingBatches> batches;
  IndexSummary summary;
};

ServiceResult<void> apply_stored(Run& run, std::int64_t id, Stored& stored) {
  if (stored.embedded) {
    EmbeddedDocument embedded = run.batches->take_front();
    if (embedded.failure) {
      // A server restarted mid-run and not started for this process's shortage.
      if (const auto short_of = start_shortage(*embedded.failure)) {
        return std::unexpected(LibraryError(LibraryError::Shortage{*short_of}));
      }
      return std::unexpected(ServiceError(std::move(*embedded.failure)));
    }
    if (!embedded.misshapen) stored.vectors = std::move(embedded.vectors);
  }
  if (stored.reused) run.summary.reused_vectors += stored.vectors.size();
  const bool shaped = stored.vectors.size() == stored.chunks.size() &&
                      std::all_of(stored.vectors.begin(), stored.vectors.end(),
                                  [&](const Vector& v) { return v.size() == run.dimensions; });
  if (!shaped) {
    TAVRO_TRY(mark_document_error(run.store, id, UNEXPECTED_VECTORS_TEXT));
    ++run.summary.errors;
    return {};
  }
  auto transaction = TAVRO_TRY(Transaction::begin(run.store.db()));
  // The row first: one a root change made an orphan keeps its chunks for reuse.
  if (!TAVRO_TRY(run.documents.set_indexed(id, stored.title, stored.hash, stored.meta))) {
    return {};
  }
  TAVRO_TRY(run.chunk_rows.remove_of(id));
  TAVRO_TRY(run.chunk_rows.insert(id, stored.chunks, stored.vectors, run.profile_id));
  TAVRO_TRY(transaction.commit());
  ++run.summary.indexed;
  run.summary.chunks += stored.chunks.size();
  return {};
}

// Writes what became of document `id` and counts it.
ServiceResult<void> apply(Run& run, std::int64_t id, Outcome& outcome) {
  IndexSummary& summary = run.summary;
  return std::visit(Overloaded{
                        [&](Removed&) -> ServiceResult<void> {
                          TAVRO_TRY(run.documents.remove(id));
                          ++summary.removed;
                          return {};
                        },
                        [&](MarkedError& e) -> ServiceResult<void> {
                          TAVRO_TRY(mark_document_error(run.store, id, e.text));
                          ++summary.errors;
                          return {};
                        },
                        [&](ErrorTextOnly& e) -> ServiceResult<void> {
                          TAVRO_TRY(run.documents.set_error_only(id, e.text));
                          ++(e.cloud ? summary.cloud_only : summary.waiting);
                          return {};
                        },
                        // Counted as left for later, not as waiting: a drive that fails
                        // is not back within the job's pauses, and the next scan reads
                        // the file again.
                        [&](Unreachable& u) -> ServiceResult<void> {
                          TAVRO_TRY(run.documents.set_unreachable(id, u.text));
                          ++summary.requeued;
                          return {};
                        },
                        [&](LeftQueued& left) -> ServiceResult<void> {
                          if (left.away) TAVRO_TRY(set_document_availability(run.store, id, false));
                          summary.requeued += left.requeued ? 1 : 0;
                          summary.waiting += left.waiting ? 1 : 0;
                          return {};
                        },
                        // The unsupported row drops the document's chunks with it, so that a later
                        // touch cannot bring back passages of an earlier version as "indexed".
                        [&](Unsupported& u) -> ServiceResult<void> {
                          auto transaction = TAVRO_TRY(Transaction::begin(run.store.db()));
                          if (!TAVRO_TRY(
                                  run.documents.set_unsupported(id, u.text, u.hash, u.meta))) {
                            return {};
                          }
                          TAVRO_TRY(run.chunk_rows.remove_of(id));
                          TAVRO_TRY(transaction.commit());
                          ++summary.unsupported;
                          return {};
                        },
                        [&](Unchanged& u) -> ServiceResult<void> {
                          TAVRO_TRY(run.documents.set_unchanged(id, u.meta));
                          ++summary.unchanged_by_hash;
                          return {};
                        },
                        [&](Stored& stored) { return apply_stored(run, id, stored); },
                        [&](RunFailed& failed) -> ServiceResult<void> {
                          return std::unexpected(std::move(failed.error));
                        },
                    },
                    outcome);
}

// ---- The steps of one document -----------------------------------------------------------

std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// A file that cannot be opened or read for a lock waits like a locked read would; one
// whose drive or connection fails is not the file's fault and is not marked as one. This
// process short of descriptors or memory says nothing of the file: the run ends there.
Outcome file_failure(const platform::FileError& error) {
  switch (error.kind) {
    case platform::FileError::Kind::NotFound: return Removed{};
    case platform::FileError::Kind::Locked: return ErrorTextOnly{LOCKED_FILE_TEXT, false};
    case platform::FileError::Kind::Unreachable: return Unreachable{unreachable_file_text(error)};
    case platform::FileError::Kind::Shortage:
      return RunFailed(LibraryError::shortage(error.code));
    case platform::FileError::Kind::Other: break;
  }
  return MarkedError{fmt::format("kunde inte läsa filen: {}", error.text())};
}

struct Opened {
  std::unique_ptr<platform::OpenFile> file;
  platform::FileMetadata meta;
  bool is_pdf = false;
  std::uint64_t limit = DEFAULT_SIZE_CAP;
};

// Open and check: still there, within its size limit, on the disk, settled.
Step<Opened> open_and_check(const Run& run, const QueuedDocument& doc,
                            const std::filesystem::path& path) {
  auto file = run.progress.seams.file_system().open_file(path);
  if (!file) return stop(file_failure(file.error()));
  const auto meta = (*file)->metadata();
  if (!meta) return stop(file_failure(meta.error()));

  const auto entry = reader_for_media_type(doc.media_type);
  const std::optional<std::uint64_t> cap =
      entry ? entry->size_cap : std::optional<std::uint64_t>(DEFAULT_SIZE_CAP);
  if (cap && meta->size > *cap) return stop(MarkedError{file_too_large_text(*cap)});
  if (meta->cloud_placeholder) return stop(ErrorTextOnly{CLOUD_FILE_TEXT, true});
  const std::int64_t settle_ms = run.store.settle_time().count();
  if (settle_ms != 0) {
    const std::int64_t age = now_ms() - meta->mtime_ms;
    if (age >= 0 && age < settle_ms) return stop(LeftQueued{.waiting = true});
  }
  return Opened{std::move(*file), *meta, entry && entry->reader == ReaderKind::Pdf,
                cap.value_or(DEFAULT_SIZE_CAP)};
}

// Read and hash; the descriptor is closed after, as the readers take bytes or a path.
Step<FileContent> read_and_hash(Opened& opened) {
  auto content = read_document_file(*opened.file, opened.meta, opened.is_pdf, opened.limit);
  opened.file.reset();
  if (!content) {
    if (auto* error = std::get_if<platform::FileError>(&content.error())) {
      return stop(file_failure(*error));
    }
    return stop(LeftQueued{.requeued = true, .waiting = true});
  }
  return std::move(*content);
}

// Unchanged by hash: the same content with chunks stored is only marked indexed again.
Step<void> unless_unchanged(Run& run, const QueuedDocument& doc, const std::string& hash,
                            const platform::FileMetadata& meta) {
  if (doc.hash && *doc.hash == hash) {
    const auto chunks = count_chunks_of_document(run.store, doc.id);
    if (!chunks) return stop(RunFailed(chunks.error()));
    if (*chunks > 0) return stop(Unchanged{meta});
  }
  return {};
}

std::string scanned_pdf_text() { return ExtractError(ExtractError::ScannedPdf{}).text(); }

Step<ExtractedDocument> extract(const Run& run, const QueuedDocument& doc,
                                const std::filesystem::path& path, const FileContent& content,
                                const platform::FileMetadata& meta) {
  const std::string fallback_title = fallback_title_for_path(std::filesystem::path(doc.rel_path));
  auto extracted = dispatch_to_reader(run.readers, doc.media_type, path, doc.rel_path,
                                      content.bytes, fallback_title);
  if (extracted) return std::move(*extracted);
  return stop(std::visit(Overloaded{
                             [](LeaveQueued) -> Outcome { return LeftQueued{.requeued = true}; },
                             [](ErrorText& e) -> Outcome { return MarkedError{std::move(e.text)}; },
                             [](DriveFailed& d) -> Outcome {
                               return Unreachable{unreachable_file_text(d.text)};
                             },
                             [](ShortOf& s) -> Outcome {
                               return RunFailed(LibraryError(LibraryError::Shortage{s.code}));
                             },
                             [&](ExtractError& e) -> Outcome {
                               if (std::holds_alternative<ExtractError::ScannedPdf>(e.value)) {
                                 return Unsupported{e.text(), content.hash, meta};
                               }
                               return MarkedError{e.text()};
                             },
                         },
                         extracted.error()));
}

// A document without blocks is unsupported, with the reason its kind calls for.
Step<void> has_text(const Run& run, const QueuedDocument& doc, const ExtractedDocument& document,
                    const FileContent& content, const platform::FileMetadata& meta) {
  if (!document.blocks.empty()) return {};
  return stop(Unsupported{no_text_reason(doc.media_type, run.readers.ocr_enabled,
                                         run.readers.image_describer != nullptr, document.notes),
                          content.hash, meta});
}

// Chunk, then take an orphan's vectors or leave them to the embedding batches.
Step<Stored> chunk_and_find_vectors(Run& run, const ExtractedDocument& document,
                                    FileContent& content, const platform::FileMetadata& meta) {
  Stored stored;
  stored.title = document.title;
  stored.hash = std::move(content.hash);
  stored.meta = meta;
  stored.chunks = chunk_blocks(document.blocks, run.options);
  auto reused = reuse_orphan_vectors(run.documents, run.chunk_rows, stored.hash, run.profile_id,
                                     stored.title, stored.chunks);
  if (!reused) return stop(RunFailed(reused.error()));
  if (*reused) {
    stored.vectors = std::move(**reused);
    stored.reused = true;
  } else {
    stored.inputs = embedding_inputs(stored.chunks, stored.title);
    stored.embedded = !stored.inputs.empty();
  }
  return stored;
}

// Everything about one document that needs no write, up to its vectors' request.
Outcome prepare_document(Run& run, const QueuedDocument& doc) {
  auto stored = [&]() -> Step<Stored> {
    const std::filesystem::path path = run.root / doc.rel_path;
    Opened opened = TAVRO_TRY(open_and_check(run, doc, path));
    FileContent content = TAVRO_TRY(read_and_hash(opened));
    TAVRO_TRY(unless_unchanged(run, doc, content.hash, opened.meta));
    ExtractedDocument document = TAVRO_TRY(extract(run, doc, path, content, opened.meta));
    content.bytes = Bytes();  // the images hold their own copies
    if (const auto short_of = describe_images(run.readers.image_describer.get(), document)) {
      return stop(RunFailed(LibraryError(LibraryError::Shortage{*short_of})));
    }
    TAVRO_TRY(has_text(run, doc, document, content, opened.meta));
    return chunk_and_find_vectors(run, document, content, opened.meta);
  }();
  if (!stored) {
    // Not found, or refused, while its drive is away or its folder cannot be read: the
    // file is not gone or broken, only out of reach.
    const bool refused = std::holds_alternative<Removed>(stored.error()) ||
                         std::holds_alternative<MarkedError>(stored.error());
    if (refused) {
      const auto away = run.drives.is_away(doc.rel_path);
      if (!away) return RunFailed(LibraryError::shortage(away.error()));
      if (*away != DriveCheck::Away::no) {
        return LeftQueued{
            .requeued = true, .away = true, .root_away = *away == DriveCheck::Away::root};
      }
    }
    return std::move(stored.error());
  }
  return std::move(*stored);
}

// ---- The run -----------------------------------------------------------------------------

struct Prepared {
  std::int64_t id = 0;
  bool available = true;  // the row's availability before the read
  Outcome outcome;
};

// Whether the outcome shows the file's drive answering: anything but a file not found, a
// read failing for its drive, or a drive that is away. A row left unavailable by an
// earlier read that failed for its drive is then available again, whatever became of
// the document (the writes of a document read whole say so themselves).
bool reached_the_file(const Outcome& outcome) {
  if (const auto* left = std::get_if<LeftQueued>(&outcome)) return !left->away;
  return !std::holds_alternative<Removed>(outcome) &&
         !std::holds_alternative<Unreachable>(outcome) &&
         !std::holds_alternative<RunFailed>(outcome);
}

// Whether writing the outcome can change the chunk vectors a question may use: a row
// left queued keeps what it had (unless it became unavailable), and a failed run writes
// nothing.
bool changes_usable_vectors(const Outcome& outcome) {
  if (const auto* left = std::get_if<LeftQueued>(&outcome)) return left->away;
  return !std::holds_alternative<ErrorTextOnly>(outcome) &&
         !std::holds_alternative<RunFailed>(outcome);
}

bool waits_for_vectors(const Prepared& prepared) {
  const auto* stored = std::get_if<Stored>(&prepared.outcome);
  return stored != nullptr && stored->embedded;
}

// Whether another root was chosen since the pass read its root: the rest of the queue
// is the old root's, whose documents are orphans now or about to be.
bool root_changed(const Run& run) {
  return root_changed_since(run.progress.service, run.progress.root_mark);
}

// Writes up to `most` documents at the head of the queue that need nothing more; none
// once the root changed.
ServiceResult<void> write_ready(Run& run, std::deque<Prepared>& prepared,
                                std::size_t most = SIZE_MAX) {
  for (; most > 0 && !prepared.empty() && !root_changed(run) &&
         (!waits_for_vectors(prepared.front()) || run.batches->front_ready());
       --most) {
    Prepared next = std::move(prepared.front());
    prepared.pop_front();
    TAVRO_TRY(apply(run, next.id, next.outcome));
    if (!next.available && reached_the_file(next.outcome)) {
      TAVRO_TRY(set_document_availability(run.store, next.id, true));
    }
    // A document reads indexed from its commit on, and a question asked from then on
    // must find it; vectors loaded before that commit may not wait for the run's end.
    if (changes_usable_vectors(next.outcome)) invalidate_vector_cache(run.progress.service);
  }
  return {};
}

}  // namespace

std::string no_text_reason(std::string_view media_type, bool ocr_enabled, bool image_describer,
                           const std::vector<std::string>& notes) {
  if (media_type == "application/pdf") return scanned_pdf_text();
  if (media_type.starts_with("image/")) {
    return std::string(ocr_enabled || image_describer ? NO_TEXT_IN_IMAGE_TEXT : OCR_OFF_TEXT);
  }
  if (notes.empty()) return std::string(NO_TEXT_IN_DOCUMENT_TEXT);
  return fmt::format("{} ({})", NO_TEXT_IN_DOCUMENT_TEXT, fmt::join(notes, "; "));
}

ServiceResult<std::optional<IndexSummary>> index_queued(Store& store, std::int64_t source_id,
                                                        const ReaderContext& readers,
                                                        const EmbeddingContext& embedding,
                                                        const ChunkOptions& options,
                                                        const ProgressContext& progress,
                                                        OrphansWhenDone orphans) {
  // The helper first, before anything is written: one that cannot be started is this
  // process's shortage and says nothing of the documents.
  auto batches = EmbeddingBatches::start(embedding, EMBEDDING_BATCH_SIZE);
  if (!batches) {
    return std::unexpected(LibraryError::shortage(batches.error()));
  }
  const EmbeddingProfile& profile = embedding.client->profile();
  const std::int64_t profile_id = TAVRO_TRY(ensure_embedding_profile(store, profile));
  const std::filesystem::path root = TAVRO_TRY(source_root_path(store, source_id));
  Run run{store,
          readers,
          options,
          progress,
          profile_id,
          profile.dimensions,
          root,
          TAVRO_TRY(DriveCheck::load(store, root, progress.seams.mount_points,
                                     &progress.seams.folder_listings())),
          TAVRO_TRY(IndexingRows::prepare(store.db())),
          TAVRO_TRY(ChunkRows::prepare(store.db())),
          std::move(*batches),
          {}};
  const std::vector<QueuedDocument> queued = TAVRO_TRY(run.documents.queued(source_id));
  const std::uint64_t total = queued.size();

  // Documents are read ahead of their writes while fewer than two batches of texts wait
  // to be sent: one for the helper to take the moment it is free, one to fill meanwhile.
  std::deque<Prepared> prepared;
  for (std::uint64_t k = 0; k < total; ++k) {
    // Documents read and not yet written are dropped with the batches still on their way.
    if (root_changed(run)) return std::nullopt;
    report_index_progress(progress, queued[k].rel_path, k, total);
    Prepared next{queued[k].id, queued[k].available, prepare_document(run, queued[k])};
    const bool failed = std::holds_alternative<RunFailed>(next.outcome);
    // The root went away: every file after this one would be refused the same way, each
    // after a look of its own. The rest stays queued for the root's return.
    const auto* left = std::get_if<LeftQueued>(&next.outcome);
    const bool root_away = left != nullptr && left->root_away;
    if (waits_for_vectors(next)) {
      run.batches->add(std::move(std::get<Stored>(next.outcome).inputs));
    }
    prepared.push_back(std::move(next));
    if (failed) break;
    if (root_away) {
      run.summary.root_away = true;
      break;
    }
    // One write per document read, so the next batch keeps filling while vectors that
    // came back are written.
    TAVRO_TRY(write_ready(run, prepared, 1));
    while (run.batches->unsent() >= 2 * EMBEDDING_BATCH_SIZE && !run.batches->stopped()) {
      run.batches->wait_until_below(2 * EMBEDDING_BATCH_SIZE);
      TAVRO_TRY(write_ready(run, prepared));
    }
  }
  for (;;) {
    if (root_changed(run)) return std::nullopt;
    TAVRO_TRY(write_ready(run, prepared));
    if (prepared.empty()) break;
    run.batches->wait_for_front();
  }
  // The orphans are the new root's to take back by content now.
  if (root_changed(run)) return std::nullopt;

  // A document left for a later pass of the job may yet be a moved file whose orphan's
  // vectors it can take; one left for its drive, a cloud download or a missing reader
  // holds no orphan back.
  if (orphans == OrphansWhenDone::Remove ||
      (orphans == OrphansWhenDone::UnlessWaiting && run.summary.waiting == 0)) {
    TAVRO_TRY(remove_orphans(run.store, source_id, [&run] { return root_changed(run); }));
  }
  report_index_progress(progress, "", total, total);
  return run.summary;
}

}  // namespace tavro
