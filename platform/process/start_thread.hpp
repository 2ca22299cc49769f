// Starting a thread as a value. std::thread's constructor throws std::system_error when
// the system makes no more threads: EAGAIN at the limit of threads and processes (the
// pids limit of this program's control group, RLIMIT_NPROC, the system's own count) or
// with no memory for one more stack. start_thread gives that error back instead, so a
// caller tells it as this process's shortage (is_start_shortage) rather than ending on
// an exception.
//
// A thread or a process that could not be started says nothing of the file, folder or
// request it was started for; its errors take their texts from start_error_text
// (platform/errors/error_text.hpp), where EAGAIN reads as a start's and not as a lock's.
//
// Fault injection: while a RefusedThreadStarts lives, every start_thread in the process
// fails with its code, as the system's limit would make it fail. The starts lie deep in
// the core (the embedding helper of an index pass, the reader of a child's pipe), so
// tests reach them here, as SQLite's tests swap its system calls.
//
// Threads: any.
#pragma once

#include <expected>
#include <system_error>
#include <thread>
#include <utility>

namespace tavro::platform {

namespace detail {
// The code every start fails with now, or 0.
int refused_thread_start() noexcept;
}  // namespace detail

// The started thread, or the error that kept it from starting (EAGAIN, nearly always).
// `body` is dropped unrun on failure.
template <class F>
[[nodiscard]] std::expected<std::thread, std::error_code> start_thread(F&& body) {
  if (const int refused = detail::refused_thread_start(); refused != 0) {
    return std::unexpected(std::error_code(refused, std::generic_category()));
  }
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
}

// Whether starting a thread or a process failed for this process's shortage, which
// passes and says nothing of the work: EAGAIN (too many threads or processes), ENOMEM,
// and EMFILE and ENFILE (the pipes a child is given). Another category's error never is.
[[nodiscard]] bool is_start_shortage(const std::error_code& error);

// For tests: every start_thread fails with `code` while this lives. One at a time.
class RefusedThreadStarts {
 public:
  explicit RefusedThreadStarts(int code);
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;
  ~RefusedThreadStarts();
};

}  // namespace tavro::platform
