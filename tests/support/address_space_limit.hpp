// Lowers the calling process's address-space limit so that only `free_bytes` more can be
// mapped than it holds now. Meant for a forked child that shows what a reader allocates
// for a hostile input; the parent's limit is untouched. Returns false when the limit
// could not be set.
#pragma once

#include <cstdint>
#include <functional>

namespace tavro::testing {

bool leave_free_address_space(std::uint64_t free_bytes);

// Runs `body` in a forked child that may map only `free_bytes` more than the parent held
// at the fork and spend at most `cpu_seconds` of processor time. True when the child
// ended normally and `body` returned true; a child that hit a limit (an allocation
// failure the body did not survive, or the processor-time signal) gives false.
bool passes_in_capped_child(std::uint64_t free_bytes, unsigned cpu_seconds,
                            const std::function<bool()>& body);

}  // namespace tavro::testing
