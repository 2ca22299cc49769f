// A mount namespace of the process's own, for tests and benchmarks that mount and
// unmount real file systems (tmpfs, bind mounts) to stand for drives: what they mount is
// private and ends with the process. As root the namespace alone is made; otherwise a
// user namespace too, whose root is the caller. Call it before anything starts a thread:
// a user namespace can only be made by a process with one thread.
#pragma once

#include <optional>
#include <string>

namespace tavro::testing {

// Why the namespace could not be entered (the caller skips), or none once it is.
[[nodiscard]] std::optional<std::string> enter_private_mount_namespace();

// In a test program built with mount_namespace_main.cpp as its main: why its namespace
// was not entered (its tests skip), or none.
[[nodiscard]] const std::optional<std::string>& mounts_refused();

}  // namespace tavro::testing
