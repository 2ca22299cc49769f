/*
 * Implements the PageCaller helpers. probe_reply wraps a ReplyProbe in a CommandReply whose
 * callback records each answer and the thread it came on. A ReleaseMark owned by that callback
 * sets the probe's released flag when the callback is destroyed. call dispatches through the
 * router, waits for that release, and then expects exactly one recorded answer. The seams are
 * replaced with lambdas that log their requests into a shared SeamLog.
 */
#include "tests/shell/commands/page_caller.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "shell/commands/page_commands.hpp"

namespace tavro::testing {

shell::CommandAnswer ok(std::string json) { return {true, std::move(json)}; }
shell::CommandAnswer err(std::string text) { return {false, std::move(text)}; }

namespace {

// Marks the probe released when the sink holding it goes away.
struct ReleaseMark {
  std::shared_ptr<ReplyProbe> probe;
  ReleaseMark(const ReleaseMark&) = delete;
  ReleaseMark& operator=(const ReleaseMark&) = delete;
  explicit ReleaseMark(std::shared_ptr<ReplyProbe> p) : probe(std::move(p)) {}
  ~ReleaseMark() {
    std::lock_guard lock(probe->mutex);
    probe->released = true;
  }
};

shell::CommandSeams recording_seams(const std::shared_ptr<SeamLog>& log) {
  shell::CommandSeams seams;
  seams.open_path = [log](const std::filesystem::path& path) -> std::expected<void, std::string> {
    std::lock_guard lock(log->mutex);
    // A non-empty open_error makes opening fail before the path is recorded.
    if (!log->open_error.empty()) return std::unexpected(log->open_error);
    log->opened.push_back(path);
    return {};
  };
  seams.restart_watch = [log](const std::shared_ptr<AppHandle>&, const std::shared_ptr<Service>&) {
    std::lock_guard lock(log->mutex);
    ++log->watch_restarts;
  };
  return seams;
}

}  // namespace

shell::CommandReply probe_reply(const std::shared_ptr<ReplyProbe>& probe) {
  // Capturing the unique_ptr makes the lambda move-only and the mark's sole owner, so release is
  // seen only when the last holder drops the callback.
  auto mark = std::make_unique<ReleaseMark>(probe);
  return shell::CommandReply([mark = std::move(mark)](shell::CommandAnswer answer) {
    std::lock_guard lock(mark->probe->mutex);
    mark->probe->answers.push_back(std::move(answer));
    mark->probe->answered_on.push_back(std::this_thread::get_id());
  });
}

bool wait_released(const std::shared_ptr<ReplyProbe>& probe, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 1 ms, taking the mutex only for the check so the reply can still record answers.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(probe->mutex);
      if (probe->released) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

PageCaller::PageCaller(const shell::LaterCommands& later, std::chrono::milliseconds settle_time)
    : library(settle_time),
      router(app, recording_seams(seams)),
      // The library outlives every call: the share owns nothing.
      service_(std::shared_ptr<Service>(std::shared_ptr<void>(), &library.service)) {
  shell::register_page_commands(router);
  shell::add_later_commands(router, later);
  router.set_service(service_);
}

shell::CommandAnswer PageCaller::call(std::string_view name, std::string_view args_json) {
  auto probe = std::make_shared<ReplyProbe>();
  router.dispatch(name, args_json, probe_reply(probe));
  // Waiting for release instead of the first answer ensures a second answer would also be recorded
  // and counted.
  EXPECT_TRUE(wait_released(probe)) << name << " kept its reply";
  std::lock_guard lock(probe->mutex);
  EXPECT_EQ(probe->answers.size(), 1u) << name << " did not answer exactly once";
  // Returns a placeholder so the test can continue after the failed expectation.
  if (probe->answers.empty()) return err("<no answer>");
  return probe->answers.front();
}

}  // namespace tavro::testing
