/*
 * Reads one document's file for indexing and checks that the file did not change meanwhile. A PDF
 * goes through hash_streaming, which feeds 1 MiB pieces to SHA-256 and never holds the whole file.
 * Any other file goes through read_whole into memory. Both read at explicit offsets until a read
 * returns zero bytes. read_document_file then reads the metadata again and compares it with the
 * metadata taken before the read, and only after that hashes the bytes it read whole.
 */
#include "core/index/document_file.hpp"

#include <algorithm>
#include <span>

#include "core/sha256.hpp"

namespace tavro {
namespace {

constexpr std::size_t READ_PIECE = 1 << 20;

std::expected<Bytes, platform::FileError> read_whole(platform::OpenFile& file,
                                                     std::uint64_t size_hint, std::uint64_t limit) {
  Bytes bytes;
  // Leaves one byte of room past the expected size, so an unchanged file ends on a zero read and
  // one that grew shows it. Hint 500, limit 100 gives 101 bytes, so a full buffer means more than
  // the limit.
  bytes.resize(static_cast<std::size_t>(std::min(size_hint, limit)) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > limit) break;
      // The buffer doubles, capped at limit + 1: hint 10, limit 30 grows 11, 22, 31.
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

}  // namespace

FileReadResult read_document_file(platform::OpenFile& file, const platform::FileMetadata& meta,
                                  bool is_pdf, std::uint64_t limit) {
  FileContent content;
  if (is_pdf) {
    auto digest = hash_streaming(file);
    if (!digest) return std::unexpected(digest.error());
    content.hash = std::move(*digest);
  } else {
    auto read = read_whole(file, meta.size, limit);
    if (!read) return std::unexpected(read.error());
    content.bytes = std::move(*read);
  }
  const auto again = file.metadata();
  // A drive that failed since the read is no sign that the file changed, nor is this
  // process running short of memory.
  if (!again && (again.error().kind == platform::FileError::Kind::Unreachable ||
                 again.error().kind == platform::FileError::Kind::Shortage)) {
    return std::unexpected(again.error());
  }
  if (!again || again->size != meta.size || again->mtime_ms != meta.mtime_ms ||
      (!is_pdf && content.bytes.size() != meta.size)) {
    return std::unexpected(ChangedWhileRead{});
  }
  if (!is_pdf) content.hash = sha256_hex(content.bytes);
  return content;
}

}  // namespace tavro
