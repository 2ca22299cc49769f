// Threads reused for one job after another, and never a job left waiting for another.
#include "shell/commands/job_threads.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tavro::shell {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

// Runs `job` and waits, a few seconds at most, until it has run.
void run_and_wait(JobThreads& threads, std::function<void()> job) {
  auto ran = std::make_shared<std::latch>(1);
  threads.run([ran, job = std::move(job)] {
    job();
    ran->count_down();
  });
  EXPECT_TRUE(eventually([&] { return ran->try_wait(); })) << "the job did not run";
}

TEST(JobThreads, JobsOneAfterAnotherRunOnOneThreadAlsoWhenOneThrows) {
  JobThreads threads;
  std::set<pid_t> seen;
  for (int i = 0; i < 5; ++i) {
    run_and_wait(threads, [&] { seen.insert(::gettid()); });
    ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
    threads.run([] { throw std::runtime_error("trasig"); });
    ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
  }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(JobThreads, NoJobWaitsForAnotherAndOnlyTheKeptThreadsStay) {
  JobThreads threads(JobThreads::Limits{2, 60s});
  // Six jobs that can end only once all six run at the same time.
  constexpr int JOBS = 6;
  // Each job waits for all of them, a few seconds at most: jobs left waiting for one
  // another end, and the test fails, instead of hanging.
  auto all_running = std::make_shared<std::latch>(JOBS);
  std::mutex mutex;
  std::set<pid_t> seen;
  for (int i = 0; i < JOBS; ++i) {
    threads.run([&, all_running] {
      {
        std::lock_guard lock(mutex);
        seen.insert(::gettid());
      }
      all_running->count_down();
      (void)eventually([&] { return all_running->try_wait(); });
    });
  }
  EXPECT_TRUE(eventually([&] { return all_running->try_wait(); }));
  EXPECT_TRUE(eventually([&] { return threads.idle() == 2; }));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(JOBS));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(threads.idle(), 2u);
}

TEST(JobThreads, AThreadLeftWithoutAJobEnds) {
  JobThreads threads(JobThreads::Limits{4, 30ms});
  run_and_wait(threads, [] {});
  EXPECT_TRUE(eventually([&] { return threads.idle() == 1; }));
  EXPECT_TRUE(eventually([&] { return threads.idle() == 0; }));
  // A job after that starts a new thread.
  std::atomic<bool> ran{false};
  run_and_wait(threads, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tavro::shell
