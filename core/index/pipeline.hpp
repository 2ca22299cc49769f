// Indexing queued documents: every queued document of a source is checked (still
// there, within its size limit, on the disk, settled), read, hashed, skipped when its
// content is unchanged, extracted by the reader of its media type, described by the
// vision model, chunked and embedded (or given the vectors of an orphaned copy), and
// stored with its chunks in one transaction of its own.
//
// A problem of one document goes into that document's row and a counter; only the
// store, the embedding profile and the embedding server end a run. A file not found is
// deleted only when its drive is there: while the root cannot be read, or the folder
// holding it has lost its drive (core/index/root_mounts.hpp), its row stays queued with
// its chunks, "unavailable" and counted `requeued`, and is read once the drive is back.
// A file that finds the root itself away ends the reading there: every file after it
// would be refused the same way, so the rest stays queued as it is, unread, and the
// summary says so (`root_away`) for the job to record the root away and owe a pass.
// Nor is a read that fails for its drive or connection (EIO, a dropped share) the file's
// fault: the row keeps what its last read made it (indexed with its chunks, or queued),
// "unavailable" and counted `requeued`, with a text that has every run read it again
// (IndexingRows::queued); it is available again once a read reaches the file.
// Rows written: docs/formats/library-index.md.
//
// The parts, each in a file of its own under core/index/: reading one file
// (document_file), the readers by media type (reader_dispatch), the vision pass
// (vision_pass), orphan-vector reuse (orphan_vectors), the embedding requests
// (embedding_batches) and the rows written (documents, chunk_rows); the run and
// the steps of one document are in pipeline.cpp.
//
// Threads: a run executes on the scan job's thread with the job's Store; it reads the
// Service's `answering` flag before every document and waits while an answer is made.
// Only the embedding requests run on a helper thread of the run's own. The job's seams
// (core/index/job_seams.hpp) let tests run the waits in no time and fake a locked file
// or a cloud placeholder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/extract/document.hpp"
#include "core/extract/reader_context.hpp"
#include "core/index/chunking.hpp"
#include "core/index/job_seams.hpp"
#include "core/index/orphan_vectors.hpp"  // decode_reused_vectors, which readers of vectors use
#include "core/service/embedding.hpp"
#include "core/service/service.hpp"
#include "core/store/store.hpp"

namespace tavro {

inline constexpr std::chrono::milliseconds ANSWERING_POLL{25};

// The texts written into documents.error.
inline constexpr std::string_view LOCKED_FILE_TEXT = "låst av ett annat program; försöker igen";
inline constexpr std::string_view CLOUD_FILE_TEXT =
    "molnfil som inte är nedladdad; gör den tillgänglig offline så läser Tavro den";
inline constexpr std::string_view NO_TEXT_IN_IMAGE_TEXT = "ingen läsbar text hittades i bilden";
inline constexpr std::string_view OCR_OFF_TEXT =
    "OCR är avstängd; slå på den i inställningarna för att läsa text ur bilder";
inline constexpr std::string_view NO_TEXT_IN_DOCUMENT_TEXT =
    "dokumentet innehåller ingen läsbar text";
inline constexpr std::string_view UNEXPECTED_VECTORS_TEXT =
    "modellen gav vektorer med oväntad form";

// The counts of one run: the seven the page gets in `index_done`, and three more.
struct IndexSummary : IndexDoneEvent {
  std::uint64_t unsupported = 0;
  std::uint64_t cloud_only = 0;
  std::uint64_t reused_vectors = 0;
  // The root was found away midway: the documents after the one that found it were not
  // read and stay queued for its return.
  bool root_away = false;
  bool operator==(const IndexSummary&) const = default;
};

// The seven counts the page gets in `index_done`.
inline IndexDoneEvent index_done_event(const IndexSummary& summary) { return summary; }

// Where a run reports: the Service for its `answering` flag, the callback that receives
// the `index_progress` events, the seams, and the mark of root changes
// (root_change_mark) taken before the pass read its root.
struct ProgressContext {
  Service& service;
  std::function<void(UiEvent)> callback;
  JobSeams seams;
  std::uint64_t root_mark = 0;
};

// Waits while an answer is being made, then hands `index_progress` to the callback;
// nothing once another root was chosen since the mark.
void report_index_progress(const ProgressContext& context, std::string_view current,
                           std::uint64_t done, std::uint64_t total);

// Why a document of `media_type` that gave no blocks is unsupported: a PDF is taken for a
// scan (text recognition may read it), an image for one without recognisable text (or
// with recognition off, when nothing could have read it), anything else for a document
// that simply holds no text, followed by the reader's `notes` in brackets when it left
// any (a limit that stopped it before its first block, a sheet it could not read): the
// notes are not stored, and would be lost.
[[nodiscard]] std::string no_text_reason(std::string_view media_type, bool ocr_enabled,
                                         bool image_describer,
                                         const std::vector<std::string>& notes = {});

// Whether a run deletes the source's orphans at its end: always (the job's last pass),
// unless a document waits for a later pass of the job (too young, locked, changed while
// read: it may be a moved file that can take an orphan's vectors), or not at all (the
// root cannot be read: its files are not gone, and when they are back under other names
// the orphans' vectors are what saves embedding them again). Documents that stay queued
// for their drive, a cloud download or a missing reader hold no orphan back: deleted
// documents leave the library, and a moved file among them is embedded again later.
enum class OrphansWhenDone { Remove, UnlessWaiting, Keep };

// Indexes the source's queued documents in id order, each in a transaction of its own.
// The embedding inputs of consecutive documents share requests of up to 16 texts,
// embedded on a helper thread while the job thread goes on; rows are still written in
// document order, a document's only once all its vectors are in. Each document whose
// rows change empties the Service's vector-cache slot right after its commit, so a
// question asked mid-run finds what reads indexed. Fails only on the
// store, the embedding profile (ProfileMismatch), the embedding server after its one
// retry, and this process's shortage (LibraryError::Shortage: descriptors or memory for
// a document's file; a PDF child, or the model server of a picture's description or of
// the embeddings, not started; the embedding helper's thread not started, which fails
// the run before anything is written); every document before the one that failed is
// committed, and the one that failed keeps its rows as they were.
// A root chosen since the mark of `progress` ends the run at its next document, with
// none: the queue is the old root's, and nothing more is written or reported for it
// (no orphan deleted, no last progress). Its rows are never made current again, whichever
// writes first: every write of a run leaves an orphan as it is.
[[nodiscard]] ServiceResult<std::optional<IndexSummary>> index_queued(
    Store& store, std::int64_t source_id, const ReaderContext& readers,
    const EmbeddingContext& embedding, const ChunkOptions& options, const ProgressContext& progress,
    OrphansWhenDone orphans);

}  // namespace tavro
