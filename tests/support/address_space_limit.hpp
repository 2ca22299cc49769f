// Lowers the calling process's address-space limit so that only `free_bytes` more can be
// mapped than it holds now. Meant for a forked child that shows what a reader allocates
// for a hostile input; the parent's limit is untouched. Returns false when the limit
// could not be set.
#pragma once

#include <cstdint>

namespace tavro::testing {

bool leave_free_address_space(std::uint64_t free_bytes);

}  // namespace tavro::testing
