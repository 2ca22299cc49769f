// Threads that run one job at a time and then wait a while for the next, so that jobs
// started one after another reuse a few threads, and with them the heap memory glibc
// keeps per thread, in place of a new thread each whose freed memory stays behind.
//
// No job ever waits for another: when every kept thread is busy, a new one starts. A
// thread that has waited `idle_limit` without a job ends, and one that finishes a job
// while `keep_idle` others already wait ends at once.
//
// Threads: `run` from any thread. The threads are detached and share the pool's state,
// so a job may outlive the JobThreads object that started it.
//
// JobsInOrder runs its jobs one at a time, in the order they were handed in, on the
// threads of a JobThreads: for work whose order the caller relies on (changes of the
// library the page makes one after another) but which must not run on the caller's
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>

namespace tavro::shell {

class JobThreads {
 public:
  struct Limits {
    std::size_t keep_idle = 4;
    std::chrono::milliseconds idle_limit = std::chrono::seconds(60);
  };

  JobThreads() : JobThreads(Limits{}) {}
  explicit JobThreads(Limits limits);

  // Runs `job` on a waiting thread, or on a new one when none waits. Whatever the job
  // throws is dropped. Fails with the error (platform/process/start_thread.hpp: EAGAIN,
  // this process's shortage), `job` dropped unrun, when a thread is needed and cannot be
  // started.
  [[nodiscard]] std::expected<void, std::error_code> run(std::move_only_function<void()> job);

  // Threads waiting for a job now (for tests).
  std::size_t idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class JobsInOrder {
 public:
  explicit JobsInOrder(std::shared_ptr<JobThreads> threads);

  // Runs `job` once every job handed in before it has ended. Whatever the job throws is
  // dropped. Fails as JobThreads::run when no thread can be started; the jobs then
  // waiting (`job` alone: a drain that runs takes every job handed in) are dropped unrun.
  [[nodiscard]] std::expected<void, std::error_code> run(std::move_only_function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavro::shell
