/*
 * Generates the benchmark documents and writes them into a library with indexing's own row
 * writers, split into steps a benchmark can time apart. The text comes from a seeded generator
 * that `generated_document_text` advances, and is extracted and chunked by `chunk_text`.
 * `queue_documents` then inserts one listing row per file and returns the ids in file order.
 * `index_documents` takes those ids, so it must run after queueing, with `files` and `ids` in the
 * same order.
 */
#include "bench/first_index_writes.hpp"

#include <cstdlib>
#include <expected>
#include <iterator>
#include <type_traits>

#include "core/extract/markdown.hpp"
#include "core/extract/text.hpp"
#include "core/index/chunk_rows.hpp"
#include "core/index/documents.hpp"

namespace tavro::bench {
namespace {

const char* const WORDS[] = {"faktura",   "avtal",   "leverans", "betalning", "kund",   "pris",
                             "månad",     "rapport", "projekt",  "möte",      "beslut", "budget",
                             "underhåll", "filter",  "pump",     "garanti"};

// A paragraph of `words` words drawn from the list by a simple generator.
std::string paragraph(unsigned& seed, int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    // The seed is passed by reference, so every document's words depend on all the documents
    // generated before it; the same seed and order give the same text on every run.
    seed = seed * 1103515245u + 12345u;
    if (i > 0) text += ' ';
    // `(seed >> 16) % 16` picks one of the sixteen words.
    text += WORDS[(seed >> 16) % std::size(WORDS)];
  }
  return text + ".";
}

// The benchmarks' writes cannot fail on a fresh library; a failure ends the run.
template <class T, class E>
T must(std::expected<T, E> result) {
  if (!result) std::abort();
  // For a void `T` nothing is returned; otherwise the value is moved out.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

// Even indices are plain text and odd ones Markdown: 0 is `.txt`, 1 is `.md`.
bool generated_document_is_markdown(int index) { return index % 2 == 1; }

std::string generated_document_text(int index, unsigned& seed) {
  const bool markdown = generated_document_is_markdown(index);
  std::string text;
  if (markdown) text += "# Dokument " + std::to_string(index) + "\n\n";
  // Six paragraphs of fifty words each; Markdown documents also get a title heading and a
  // second-level heading before the fourth paragraph.
  for (int p = 0; p < 6; ++p) {
    if (markdown && p == 3) text += "## Avsnitt\n\n";
    text += paragraph(seed, 50) + "\n\n";
  }
  return text;
}

ChunkedFile chunk_text(const std::string& rel_path, const std::string& text, bool markdown) {
  // The span only views `text`, which must outlive the extraction.
  const ByteSpan bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  const std::string fallback = fallback_title_for_path(rel_path);
  auto document =
      markdown ? extract_markdown(bytes, fallback) : extract_plain_text(bytes, fallback);
  if (!document) std::abort();
  // Any extraction failure has already aborted, so `document` is known to hold a value here.
  return {rel_path, document->title, chunk_blocks(document->blocks, INDEX_CHUNK_OPTIONS)};
}

std::vector<ChunkedFile> generated_documents(int count) {
  std::vector<ChunkedFile> files;
  unsigned seed = 7;
  for (int i = 0; i < count; ++i) {
    const bool markdown = generated_document_is_markdown(i);
    const std::string rel_path =
        "mapp" + std::to_string(i % 20) + "/dok" + std::to_string(i) + (markdown ? ".md" : ".txt");
    files.push_back(chunk_text(rel_path, generated_document_text(i, seed), markdown));
  }
  return files;
}

std::vector<std::int64_t> queue_documents(Store& store, std::int64_t source_id,
                                          const std::vector<ChunkedFile>& files) {
  Database& db = store.db();
  auto listing = must(ListingWrites::prepare(store));
  std::vector<std::int64_t> ids;
  ids.reserve(files.size());
  auto transaction = must(Transaction::begin(db));
  for (const auto& file : files) {
    // The media type is recovered from the extension that `generated_documents` gave the path.
    const bool markdown = file.rel_path.ends_with(".md");
    must(listing.insert(source_id, {.rel_path = file.rel_path,
                                    .title = file.title,
                                    .media_type = markdown ? "text/markdown" : "text/plain",
                                    .size = 2500,
                                    .mtime = 1'700'000'000'000,
                                    .supported = true}));
    // Read right after each insert, so `ids[i]` belongs to `files[i]`.
    ids.push_back(db.last_insert_rowid());
  }
  must(transaction.commit());
  return ids;
}

void index_documents(Database& db, const std::vector<ChunkedFile>& files,
                     const std::vector<std::int64_t>& ids, std::int64_t profile_id) {
  auto documents = must(IndexingRows::prepare(db));
  auto chunk_rows = must(ChunkRows::prepare(db));
  const platform::FileMetadata meta{2500, 1'700'000'000'000, false};
  // A fixed 64-character hash, the same for every document.
  const std::string hash(64, 'a');
  for (std::size_t d = 0; d < files.size(); ++d) {
    // One vector of 1024 floats (4 KiB) per chunk, all set to 0.25.
    const std::vector<Vector> vectors(files[d].chunks.size(), Vector(1024, 0.25f));
    auto transaction = must(Transaction::begin(db));
    // Existing chunks are removed before inserting, inside the same transaction as the new rows.
    must(chunk_rows.remove_of(ids[d]));
    must(chunk_rows.insert(ids[d], files[d].chunks, vectors, profile_id));
    must(documents.set_indexed(ids[d], files[d].title, hash, meta));
    must(transaction.commit());
  }
}

void remove_change_log(Database& db) {
  // `IF EXISTS` makes each drop a no-op on a library that lacks that trigger.
  if (!db.execute_batch("DROP TRIGGER IF EXISTS documents_list_ai;"
                        "DROP TRIGGER IF EXISTS documents_list_au;"
                        "DROP TRIGGER IF EXISTS documents_list_au_id;"
                        "DROP TRIGGER IF EXISTS documents_list_ad;")) {
    std::abort();
  }
}

}  // namespace tavro::bench
