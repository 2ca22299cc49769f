#include "shell/commands/job_threads.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/process/start_thread.hpp"

namespace tavro::shell {

// Every waiting thread either has a queued job it will take or is counted in `idle`:
// waiting threads = idle + jobs.size(). A thread started for a job counts as a waiting
// one, so whichever waiting thread takes that job, the count stays true.
struct JobThreads::State {
  explicit State(Limits l) : limits(l) {}

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!ready.wait_for(lock, limits.idle_limit, [this] { return !jobs.empty(); })) {
        --idle;
        return;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Each job answers for its own failures; nothing is left to tell here.
      }
      job = nullptr;  // its captures go before the thread waits again
      lock.lock();
      if (idle >= limits.keep_idle) return;
      ++idle;
    }
  }

  const Limits limits;
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t idle = 0;
};

JobThreads::JobThreads(Limits limits) : state_(std::make_shared<State>(limits)) {}

std::expected<void, std::error_code> JobThreads::run(std::move_only_function<void()> job) {
  std::lock_guard lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  if (state_->idle > 0) {
    --state_->idle;
    state_->ready.notify_one();
    return {};
  }
  auto thread = platform::start_thread([state = state_] { state->serve(); });
  if (!thread) {
    state_->jobs.pop_back();
    return std::unexpected(thread.error());
  }
  thread->detach();
  return {};
}

std::size_t JobThreads::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

// One drain runs at a time: it is started by the job that finds none running and ends
// when it finds the queue empty, so every job handed in is run by exactly one drain.
struct JobsInOrder::State {
  explicit State(std::shared_ptr<JobThreads> t) : threads(std::move(t)) {}

  void drain() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::lock_guard lock(mutex);
        if (jobs.empty()) {
          draining = false;
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
        // Each job answers for its own failures.
      }
    }
  }

  const std::shared_ptr<JobThreads> threads;
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> jobs;
  bool draining = false;
};

JobsInOrder::JobsInOrder(std::shared_ptr<JobThreads> threads)
    : state_(std::make_shared<State>(std::move(threads))) {}

std::expected<void, std::error_code> JobsInOrder::run(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    if (state_->draining) return {};
    state_->draining = true;
  }
  auto started = state_->threads->run([state = state_] { state->drain(); });
  if (!started) {
    // Dropped outside the lock: a job's captures may answer for it as they go.
    std::deque<std::move_only_function<void()>> unrun;
    {
      std::lock_guard lock(state_->mutex);
      unrun.swap(state_->jobs);
      state_->draining = false;
    }
  }
  return started;
}

}  // namespace tavro::shell
