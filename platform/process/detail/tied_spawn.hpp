// Starting a child that the kernel kills (SIGKILL) when this process ends, by a crash
// too: fork, PR_SET_PDEATHSIG in the child, exec. posix_spawn cannot ask for that.
//
// The kernel sends the parent-death signal when the *thread* that forked ends, not the
// process; children are therefore forked on one thread that lives as long as the
// process (started on first use, never joined), so a model server started from a
// short-lived worker thread is not killed when that worker ends.
//
// Threads: any; the call waits for the fork thread to report the child's exec.
#pragma once

#include <sys/types.h>

#include <expected>
#include <system_error>

namespace tavro::platform::detail {

struct TiedSpawn {
  const char* program;
  char* const* argv;
  char* const* envp;
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
};

// The pid once the child has exec'd; the exec's error (the program missing, say) when
// it could not, the child then reaped here.
[[nodiscard]] std::expected<pid_t, std::error_code> spawn_tied_to_process(const TiedSpawn& spawn);

}  // namespace tavro::platform::detail
