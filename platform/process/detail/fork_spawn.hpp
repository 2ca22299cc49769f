// Starting a child by vfork and exec, for what posix_spawn cannot ask for: a child that
// the kernel kills (SIGKILL) when this process ends, by a crash too
// (PR_SET_PDEATHSIG), and a child with an address-space limit (RLIMIT_AS) from its
// first instruction on.
//
// The kernel sends the parent-death signal when the *thread* that forked ends, not the
// process; tied children are therefore forked on one thread that lives as long as the
// process (started on first use, never joined), so a model server started from a
// short-lived worker thread is not killed when that worker ends. Other children are
// forked on the calling thread.
//
// Threads: any; the call waits for the child's exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <system_error>

namespace tavro::platform::detail {

struct ForkSpawn {
  const char* program;
  char* const* argv;
  char* const* envp;
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
  bool die_with_parent = false;
  std::uint64_t address_space_limit = 0;  // bytes, soft and hard; 0: inherited
};

// The pid once the child has exec'd; the exec's error (the program missing, say) when
// it could not, the child then reaped here; the fork's error, or for a tied child the
// fork thread's when it could not be started (EAGAIN), when there was no child.
[[nodiscard]] std::expected<pid_t, std::error_code> spawn_by_fork(const ForkSpawn& spawn);

}  // namespace tavro::platform::detail
