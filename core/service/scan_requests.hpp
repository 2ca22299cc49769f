// ScanRequests: rescans asked for while a scan-and-index pass runs, kept instead of
// refused. A caller that finds `job_busy` held records its request; the job that holds
// the flag runs one more pass when its pass ends (however many requests came), and the
// caller waits until a pass that began after its request has ended, taking the outcome
// of the job that ran it. A pass covers every request made before it began, since it
// reads the library (root, folder rules) after that.
//
// Passes are numbered in the order they begin; `job_busy` keeps them one at a time.
//
// Threads: any; one mutex guards everything, held only for the short bookkeeping, and
// a condition variable wakes the waiting callers when a job ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>

#include "core/errors.hpp"

namespace tavro {

class ScanRequests {
 public:
  // A pass has claimed `job_busy` and is about to read the library: every request made
  // so far is covered by it. Gives the pass's number.
  std::uint64_t begin_pass();
  // Whether a rescan was asked for since the last pass began: the holder of `job_busy`
  // asks this when its pass ends, before letting the flag go, and runs one more.
  [[nodiscard]] bool wanted() const;
  // A rescan asked for while `job_busy` is held: gives the number of the last pass
  // begun; any pass numbered higher covers the request.
  std::uint64_t request();
  // A job that ran passes up to `last_pass` ended with `outcome`.
  void job_ended(std::uint64_t last_pass, const std::expected<void, ServiceError>& outcome);

  // What the caller of `request` learns after waiting at most `timeout`.
  enum class Cover {
    Ended,    // a job that ran a covering pass ended: `outcome` is its outcome
    Running,  // a covering pass has begun; its job has not ended yet
    None,     // no covering pass has begun: the caller may run one itself
  };
  struct Waited {
    Cover cover = Cover::None;
    std::expected<void, ServiceError> outcome;
  };
  // Waits until a job ends or `timeout` has passed, then tells how the request stands.
  [[nodiscard]] Waited wait(std::uint64_t after, std::chrono::milliseconds timeout);

  // How many callers are waiting in `wait` now.
  [[nodiscard]] std::size_t waiting() const;

 private:
  [[nodiscard]] Waited cover_of(std::uint64_t after) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t passes_begun_ = 0;
  bool wanted_ = false;
  // Of the jobs ended so far, the one whose last pass is the highest; the one a waiter
  // takes, since any job with a pass above its request's number covers it.
  std::uint64_t ended_last_pass_ = 0;
  std::expected<void, ServiceError> ended_outcome_;
  std::uint64_t jobs_ended_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace tavro
