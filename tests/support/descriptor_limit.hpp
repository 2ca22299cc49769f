// Lowers the calling process's descriptor limit so that exactly `free` more descriptors
// can be opened. Meant for a forked child that shows what runs out of descriptors; the
// parent's limit is untouched. Returns false when the limit could not be set.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavro::testing {

bool leave_free_descriptors(int free);

// Runs `body` in a forked child, which can open only `free` more descriptors when that
// is given, and returns the text it reported; "(no limit)" when the child could not
// lower its limit, "(child failed)" when it did not end normally. The body runs in a
// copy of this process with one thread: it may not wait for anything another thread
// holds.
std::string report_from_child(std::optional<int> free, const std::function<std::string()>& body);

}  // namespace tavro::testing
