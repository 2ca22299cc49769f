/*
 * Keeps the ScanRequests bookkeeping under one mutex. begin_pass numbers passes and clears the
 * wanted mark. request reports the latest pass number. Waiters count ended jobs to learn whether a
 * later pass covered them.
 */
#include "core/service/scan_requests.hpp"

namespace tavro {

std::uint64_t ScanRequests::begin_pass() {
  const std::lock_guard lock(mutex_);
  wanted_ = false;
  return ++passes_begun_;
}

bool ScanRequests::wanted() const {
  const std::lock_guard lock(mutex_);
  return wanted_;
}

std::uint64_t ScanRequests::request() {
  const std::lock_guard lock(mutex_);
  wanted_ = true;
  return passes_begun_;
}

void ScanRequests::job_ended(std::uint64_t last_pass,
                             const std::expected<void, ServiceError>& outcome) {
  {
    const std::lock_guard lock(mutex_);
    ++jobs_ended_;
    // Only a higher last pass replaces the kept outcome, so a late job with older passes never
    // hides a newer one.
    if (last_pass > ended_last_pass_) {
      ended_last_pass_ = last_pass;
      ended_outcome_ = outcome;
    }
  }
  changed_.notify_all();
}

ScanRequests::Waited ScanRequests::cover_of(std::uint64_t after) const {
  if (ended_last_pass_ > after) return {Cover::Ended, ended_outcome_};
  if (passes_begun_ > after) return {Cover::Running, {}};
  return {Cover::None, {}};
}

ScanRequests::Waited ScanRequests::wait(std::uint64_t after, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  const std::uint64_t ends = jobs_ended_;
  // Wakes on any job end since entry, covering or not; cover_of then decides, still under the
  // lock.
  changed_.wait_for(lock, timeout, [&] { return jobs_ended_ != ends; });
  --waiting_;
  return cover_of(after);
}

std::size_t ScanRequests::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace tavro
