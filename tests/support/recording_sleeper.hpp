// RecordingSleeper: a Sleeper for the job's seams that returns at once and records each
// pause, and optionally runs a step of the test in the pause, as another program or
// thread would act while the job waits.
//
// Threads: the job's thread sleeps, any thread may read the durations. The sleeper
// handed out refers to this object, which must outlive every job that holds it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "core/index/job_seams.hpp"

namespace tavro::testing {

class RecordingSleeper {
 public:
  // What happens during each pause, after it is recorded; `pauses` counts it.
  using Step = std::function<void(std::size_t pauses)>;

  Sleeper sleeper() {
    return [this](std::chrono::milliseconds duration) { record(duration); };
  }
  void during_pause(Step step) { step_ = std::move(step); }

  std::vector<std::chrono::milliseconds> durations() const {
    const std::lock_guard lock(mutex_);
    return durations_;
  }

 private:
  void record(std::chrono::milliseconds duration) {
    std::size_t pauses = 0;
    {
      const std::lock_guard lock(mutex_);
      durations_.push_back(duration);
      pauses = durations_.size();
    }
    if (step_) step_(pauses);
  }

  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> durations_;  // guarded by mutex_
  Step step_;                                         // set before the job runs
};

}  // namespace tavro::testing
