/*
 * Throttles the file work's progress calls into model_progress events. callback binds a lambda to
 * this reporter, and each call goes through report, which compares the injected clock against the
 * time of the last report.
 */
#include "core/models/progress_reporter.hpp"

#include <algorithm>
#include <utility>

namespace tavro {

ModelProgressReporter::ModelProgressReporter(EventSink sink, std::chrono::milliseconds interval,
                                             std::function<Clock::time_point()> now)
    : sink_(std::move(sink)),
      interval_(interval),
      now_(std::move(now)),
      last_(now_() - std::max<std::chrono::milliseconds>(interval_, std::chrono::seconds(1))) {}

void ModelProgressReporter::report(const ModelEntry& entry, ModelPhase phase, std::uint64_t done,
                                   std::uint64_t total) {
  const auto now = now_();
  // At a 200 ms interval, done 40 of 100 arriving 120 ms after the last report is dropped, while
  // done 100 of 100 always passes.
  if (done < total && now - last_ < interval_) return;
  last_ = now;
  sink_(ModelProgressEvent{entry.id, model_phase_text(phase), done, total});
}

ModelProgress ModelProgressReporter::callback() {
  return [this](const ModelEntry& entry, ModelPhase phase, std::uint64_t done,
                std::uint64_t total) { report(entry, phase, done, total); };
}

}  // namespace tavro
