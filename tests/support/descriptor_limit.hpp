// Lowers the calling process's descriptor limit so that exactly `free` more descriptors
// can be opened. Meant for a forked child that shows what runs out of descriptors; the
// parent's limit is untouched. Returns false when the limit could not be set.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavro::testing {

bool leave_free_descriptors(int free);

// Runs `body` in a forked child that can open `free` more descriptors and gives the
// child's exit code: what `body` returned (0 to 99), or -1 when the child could not be
// made, could not lower its limit or did not end by itself. The child ends with _exit,
// so nothing of the parent's is flushed or destroyed twice.
int exit_code_short_of_descriptors(int free, const std::function<int()>& body);
// Runs `body` in a forked child, which can open only `free` more descriptors when that
// is given, and returns the text it reported; "(no limit)" when the child could not
// lower its limit, "(child failed)" when it did not end normally. The body runs in a
// copy of this process with one thread: it may not wait for anything another thread
// holds.
std::string report_from_child(std::optional<int> free, const std::function<std::string()>& body);

}  // namespace tavro::testing
