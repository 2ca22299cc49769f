// Writing a ZIP archive into memory: the parts of an office package, in the order the
// caller gives them, each compressed with Deflate and stamped with one fixed time, so
// the same parts always give the same bytes.
//
// Threads: any thread; nothing is shared between calls. The returned bytes belong to
// the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

// One member of an archive: its name inside the archive ('/'-separated, UTF-8) and its
// bytes, which need only live until `write_zip` returns.
struct ZipEntry {
  std::string_view name;
  std::string_view bytes;
};

struct ZipOptions {
  // Deflate level, 1 (fastest) to 9 (smallest).
  int level = 6;
  // MS-DOS date and time of every member; the defaults are 1980-01-01 00:00:00, the
  // earliest time the format can hold.
  std::uint16_t dos_date = (1 << 5) | 1;
  std::uint16_t dos_time = 0;
};

struct ZipError {
  std::string message;  // what went wrong, after the member's name when one failed
  bool operator==(const ZipError&) const = default;
};

// The archive holding `entries` in order: no directory entries, no archive comment,
// no extra fields. An empty or repeated name is an error; otherwise only running out
// of memory can fail.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ZipError> write_zip(
    std::span<const ZipEntry> entries, const ZipOptions& options = {});

}  // namespace tavro::platform
