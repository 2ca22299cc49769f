// The library writes of a first indexing, made by indexing's own row writers without
// reading a file or asking for an embedding, for the benchmarks that set indexing, or
// one part of its writes, against a floor: the generated documents (half text, half
// Markdown, about 2.5 kB each, the same for every run), their rows queued as the scan
// lists them, then each document indexed in a transaction of its own (its chunks with
// their full-text rows, a 4 KiB vector per chunk, the document row).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/index/chunking.hpp"
#include "core/store/store.hpp"

namespace tavro::bench {

// The text of generated document `index`, drawn from `seed`; odd ones are Markdown.
std::string generated_document_text(int index, unsigned& seed);
bool generated_document_is_markdown(int index);

// One document as indexing stores it: path, title and chunks.
struct ChunkedFile {
  std::string rel_path;
  std::string title;
  std::vector<Chunk> chunks;
};

// Read and chunked as indexing does, from the bytes of a file at `rel_path`.
ChunkedFile chunk_text(const std::string& rel_path, const std::string& text, bool markdown);

// The first `count` generated documents, chunked, in memory.
std::vector<ChunkedFile> generated_documents(int count);

// Queues one row per file in one transaction, as the scan's listing writes it; the ids
// in the order of `files`.
std::vector<std::int64_t> queue_documents(Store& store, std::int64_t source_id,
                                          const std::vector<ChunkedFile>& files);

// Indexes each queued file in a transaction of its own: its old chunks removed, its
// chunks and vectors inserted, the row set indexed.
void index_documents(Database& db, const std::vector<ChunkedFile>& files,
                     const std::vector<std::int64_t>& ids, std::int64_t profile_id);

// Takes the change log of the document list off this library (the triggers that keep
// it, as any schema version since the log has them), so that the same writes show what
// SQLite alone costs.
void remove_change_log(Database& db);

}  // namespace tavro::bench
