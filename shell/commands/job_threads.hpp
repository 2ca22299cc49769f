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
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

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
  // throws is dropped. Throws std::system_error, with the job not run, when a thread is
  // needed and cannot be started.
  void run(std::move_only_function<void()> job);

  // Threads waiting for a job now (for tests).
  std::size_t idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavro::shell
