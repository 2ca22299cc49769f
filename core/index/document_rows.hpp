// Rows of documents as indexing writes them: every statement the pipeline runs on the
// `documents` table, prepared once per run and kept across its documents. Columns and
// statuses: docs/formats/library-index.md.
//
// Threads: the indexing job's thread, on the job's connection; a DocumentRows must not
// outlive the Database it was prepared on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/store.hpp"
#include "platform/fs/file.hpp"

namespace tavro {

// One queued row as indexing reads it.
struct QueuedDocument {
  std::int64_t id = 0;
  std::string rel_path;
  std::string media_type;
  std::optional<std::string> hash;
};

class DocumentRows {
 public:
  [[nodiscard]] static LibraryResult<DocumentRows> prepare(Database& db);

  // The source's queued documents in id order.
  [[nodiscard]] LibraryResult<std::vector<QueuedDocument>> queued(std::int64_t source_id);
  // Deletes the row; its chunks and vectors go with it.
  [[nodiscard]] LibraryResult<void> remove(std::int64_t id);
  // Sets only the error text; the row stays queued.
  [[nodiscard]] LibraryResult<void> set_error_only(std::int64_t id, std::string_view text);
  // Status "unsupported" with its reason, the hash and the metadata it was read under.
  [[nodiscard]] LibraryResult<void> set_unsupported(std::int64_t id, std::string_view text,
                                                    std::string_view hash,
                                                    const platform::FileMetadata& meta);
  // Status "indexed" for content already stored: only size and time are new.
  [[nodiscard]] LibraryResult<void> set_unchanged(std::int64_t id,
                                                  const platform::FileMetadata& meta);
  // Status "indexed" with the new content's title and hash.
  [[nodiscard]] LibraryResult<void> set_indexed(std::int64_t id, std::string_view title,
                                                std::string_view hash,
                                                const platform::FileMetadata& meta);
  // Orphans of any source with this hash and title, in the database's order.
  [[nodiscard]] LibraryResult<std::vector<std::int64_t>> orphans_with(std::string_view hash,
                                                                      std::string_view title);
  // Deletes the source's orphans with their chunks and vectors.
  [[nodiscard]] LibraryResult<void> delete_orphans(std::int64_t source_id);

 private:
  DocumentRows(Database& db, Statement remove, Statement set_error_only, Statement set_unsupported,
               Statement set_unchanged, Statement set_indexed, Statement orphans_with)
      : db_(&db),
        remove_(std::move(remove)),
        set_error_only_(std::move(set_error_only)),
        set_unsupported_(std::move(set_unsupported)),
        set_unchanged_(std::move(set_unchanged)),
        set_indexed_(std::move(set_indexed)),
        orphans_with_(std::move(orphans_with)) {}

  Database* db_;
  Statement remove_, set_error_only_, set_unsupported_, set_unchanged_, set_indexed_, orphans_with_;
};

}  // namespace tavro
