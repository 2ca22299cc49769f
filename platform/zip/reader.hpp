// Reading a ZIP archive held in memory: entry names byte for byte as stored, declared
// sizes, and reads the caller bounds, so a reader can refuse a lying or huge member
// before it fills memory. Stored and Deflate members are read; an encrypted member or
// one of another method fails the call that opens it.
//
// Threads: a ZipArchive belongs to one thread and is never shared; the free function is
// pure. The archive borrows the bytes it was opened over: they must outlive it.
// Everything returned is the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zip/writer.hpp"

struct zip;
struct zip_file;

namespace tavro::platform {

// The number of entries the end-of-central-directory record declares (its ZIP64 form
// when the plain record points to one), read without building the directory; none
// when no end record is found. Lets a caller refuse an archive of millions of entries
// before any memory is spent on them.
[[nodiscard]] std::optional<std::uint64_t> zip_declared_entry_count(
    std::span<const std::uint8_t> bytes);

struct ZipEntryInfo {
  std::uint64_t index = 0;
  std::uint64_t declared_size = 0;  // uncompressed size as the directory states it
};

// A failed read: the entry could not be opened at all (encryption, an unknown method),
// or its data turned out damaged while it was inflated.
struct ZipReadError {
  bool opened = false;  // false: the entry could not be opened
  std::string message;  // what went wrong (detail/error_text.hpp)
  bool operator==(const ZipReadError&) const = default;
};

// One entry's uncompressed bytes, read piece by piece. Belongs to the archive that
// opened it and must not outlive it.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Up to `out.size()` further bytes into `out`; 0 at the end of the entry.
  [[nodiscard]] std::expected<std::size_t, ZipReadError> read(std::span<std::uint8_t> out);

 private:
  friend class ZipArchive;
  struct Close {
    void operator()(zip_file* file) const;
  };
  explicit ZipEntryReader(zip_file* file);
  std::unique_ptr<zip_file, Close> file_;
};

class ZipArchive {
 public:
  // Fails when the bytes are not a ZIP archive the library can read.
  [[nodiscard]] static std::expected<ZipArchive, ZipError> open(
      std::span<const std::uint8_t> bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  [[nodiscard]] std::uint64_t entry_count() const;

  // The entry of exactly this name (compared as raw bytes, case-sensitively), or none.
  [[nodiscard]] std::optional<ZipEntryInfo> find(std::string_view name) const;

  // The entry's uncompressed bytes, stopping after `max_bytes` whatever the directory
  // declares; a caller that bounds at its limit + 1 learns that the content is larger.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, ZipReadError> read(
      std::uint64_t index, std::uint64_t max_bytes) const;

  // The entry opened for reading piece by piece, whatever its size.
  [[nodiscard]] std::expected<ZipEntryReader, ZipReadError> open_entry(std::uint64_t index) const;

  // Every entry name in archive order, raw bytes as stored.
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  struct Close {
    void operator()(zip* archive) const;
  };
  explicit ZipArchive(zip* archive);
  std::unique_ptr<zip, Close> archive_;
};

}  // namespace tavro::platform
