// Reading an archive back for tests: every member's bytes through libzip, and the raw
// fields of each local header (method, time, extra length) walked by hand, so a test
// sees what any other reader of the archive will see.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavro::testing {

struct ZipMember {
  std::string name;
  std::string bytes;
  std::uint16_t method = 0;  // 8: Deflate
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t extra_length = 0;
};

struct ZipContents {
  std::vector<ZipMember> members;  // in archive order
  std::string comment;
};

// None when libzip refuses the archive or the local headers disagree with it.
std::optional<ZipContents> read_zip(std::span<const std::uint8_t> archive);

}  // namespace tavro::testing
