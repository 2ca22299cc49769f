// Threads reused for one job after another, and never a job left waiting for another.
#include "shell/commands/job_threads.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/process/start_thread.hpp"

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
  EXPECT_TRUE(threads.run([ran, job = std::move(job)] {
    job();
    ran->count_down();
  }));
  EXPECT_TRUE(eventually([&] { return ran->try_wait(); })) << "the job did not run";
}

TEST(JobThreads, JobsOneAfterAnotherRunOnOneThreadAlsoWhenOneThrows) {
  JobThreads threads;
  std::set<pid_t> seen;
  for (int i = 0; i < 5; ++i) {
    run_and_wait(threads, [&] { seen.insert(::gettid()); });
    ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
    ASSERT_TRUE(threads.run([] { throw std::runtime_error("trasig"); }));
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
    ASSERT_TRUE(threads.run([&, all_running] {
      {
        std::lock_guard lock(mutex);
        seen.insert(::gettid());
      }
      all_running->count_down();
      (void)eventually([&] { return all_running->try_wait(); });
    }));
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

// A job that needs a thread the system will not make is handed back as an error, dropped
// unrun; a thread already waiting still takes one, and so does a new thread once they
// can be made again. Jobs in order are not left waiting for a drain that never started.
TEST(JobThreads, AJobWithoutAThreadIsAnErrorAndTheNextRunsOnceThreadsStartAgain) {
  JobThreads threads(JobThreads::Limits{1, 60s});
  run_and_wait(threads, [] {});
  ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
  auto in_order = std::make_shared<JobsInOrder>(std::make_shared<JobThreads>());
  {
    const platform::RefusedThreadStarts refused(EAGAIN);
    run_and_wait(threads, [] {});  // the waiting thread
    ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));

    auto job_alive = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    const std::weak_ptr<int> watched = job_alive;
    std::latch busy(1);
    // The waiting thread is kept busy, so the next job needs a thread of its own.
    ASSERT_TRUE(threads.run([&busy] { busy.wait(); }));
    const auto refused_job = threads.run([&ran, job_alive = std::move(job_alive)] { ran = true; });
    busy.count_down();
    ASSERT_FALSE(refused_job);
    EXPECT_EQ(refused_job.error(), std::error_code(EAGAIN, std::generic_category()));
    EXPECT_TRUE(watched.expired()) << "the job is dropped, not kept";

    const auto refused_in_order = in_order->run([&ran] { ran = true; });
    ASSERT_FALSE(refused_in_order);
    EXPECT_EQ(refused_in_order.error().value(), EAGAIN);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran);
  }
  std::atomic<bool> ran{false};
  auto done = std::make_shared<std::latch>(1);
  ASSERT_TRUE(in_order->run([&ran, done] {
    ran = true;
    done->count_down();
  }));
  EXPECT_TRUE(eventually([&] { return done->try_wait(); }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tavro::shell
