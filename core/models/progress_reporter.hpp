// The progress reporter of a model job: turns the file work's calls after every block
// into `model_progress` events, at most one per interval (200 ms) except that a
// finished phase (done at or past total) is always reported. Its last report is
// dated a second (at least an interval) before the job, so the first call reports.
//
// Threads: one reporter per job, called on the job's worker only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/events.hpp"
#include "core/models/model_work.hpp"

namespace tavro {

class ModelProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ModelProgressReporter(
      EventSink sink, std::chrono::milliseconds interval = std::chrono::milliseconds(200),
      std::function<Clock::time_point()> now = Clock::now);

  // The progress callback: emits {id, phase, done, total} unless the last report is
  // younger than the interval and the phase is not finished.
  void report(const ModelEntry& entry, ModelPhase phase, std::uint64_t done, std::uint64_t total);

  // A callback for the file work that reports through this reporter (which must outlive it).
  ModelProgress callback();

 private:
  EventSink sink_;
  std::chrono::milliseconds interval_;
  std::function<Clock::time_point()> now_;
  Clock::time_point last_;
};

}  // namespace tavro
