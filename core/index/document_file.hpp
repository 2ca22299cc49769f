// Reading one queued document's file for indexing: the bytes (or, for a PDF, only the
// digest) and the metadata they were read under, with a file that changed while it
// was read told apart from one that could be read.
//
// Threads: the indexing job's thread; the OpenFile belongs to the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "core/bytes.hpp"
#include "platform/fs/file.hpp"

namespace tavro {

// What was read: the whole file (empty for a PDF, which its reader opens by path) and
// the SHA-256 of all of it as 64 lower-case hex digits.
struct FileContent {
  Bytes bytes;
  std::string hash;
};

// The file's size or modification time moved while it was read.
struct ChangedWhileRead {};

using FileReadResult =
    std::expected<FileContent, std::variant<platform::FileError, ChangedWhileRead>>;

// Reads the open file whose metadata was `meta` before reading. A PDF is hashed in
// pieces and never held whole; any other file is read whole, at most `limit` + 1 bytes,
// so a file that grew past its limit while read comes back as ChangedWhileRead. Metadata
// that cannot be read after the read is ChangedWhileRead too, unless its drive failed or
// this process ran short of memory (FileError::Kind::Shortage).
[[nodiscard]] FileReadResult read_document_file(platform::OpenFile& file,
                                                const platform::FileMetadata& meta, bool is_pdf,
                                                std::uint64_t limit);

}  // namespace tavro
