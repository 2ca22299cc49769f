// Test archives made in code: a ZIP in memory from (name, bytes) pairs, over libzip, and
// a way to make an entry lie about its size, as a hostile archive would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace tavro::testing {

struct ZipPart {
  std::string name;
  std::string bytes;
};

// The archive of `parts` in order, each Deflate-compressed (or stored when `deflate`
// is false, which is faster for many tiny entries). Fails the test on a library error.
Bytes make_zip(const std::vector<ZipPart>& parts, bool deflate = true);

// Rewrites the uncompressed size that `name`'s local header and central-directory
// record declare; the data stay as they are.
void patch_declared_size(Bytes& archive, std::string_view name, std::uint32_t size);

}  // namespace tavro::testing
