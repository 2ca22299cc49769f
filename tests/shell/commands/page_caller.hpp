// PageCaller: drives a Router as the page does and waits for the one reply.
//
// It builds the router over a TestLibrary's Service with the page's commands, records
// every event in a RecordingApp, every restart of watching and every path handed to the
// file manager. `call` fails the test unless the command answers exactly once.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/commands/later_commands.hpp"
#include "shell/commands/router.hpp"
#include "tests/support/library.hpp"
#include "tests/support/recording_app.hpp"

namespace tavro::shell {
inline void PrintTo(const CommandAnswer& answer, std::ostream* out) {
  *out << (answer.ok ? "ok " : "err ") << answer.text;
}
}  // namespace tavro::shell

namespace tavro::testing {

// What the seams were asked to do.
struct SeamLog {
  std::mutex mutex;
  int watch_restarts = 0;
  std::vector<std::filesystem::path> opened;
  std::string open_error;  // when not empty, opening fails with it
};

// {"ok": true, "text": "<json>"} as the page would see it.
shell::CommandAnswer ok(std::string json);
shell::CommandAnswer err(std::string text);

// A reply whose answers land in `answers` and whose letting go is seen.
struct ReplyProbe {
  std::mutex mutex;
  std::vector<shell::CommandAnswer> answers;
  std::vector<std::thread::id> answered_on;  // the thread of each answer
  bool released = false;
};
shell::CommandReply probe_reply(const std::shared_ptr<ReplyProbe>& probe);
// Waits until the probe's reply has been let go; false on timeout.
bool wait_released(const std::shared_ptr<ReplyProbe>& probe,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

class PageCaller {
 public:
  explicit PageCaller(const shell::LaterCommands& later = {},
                      std::chrono::milliseconds settle_time = DEFAULT_SETTLE_TIME);

  // The reply to one invocation, after its reply has been let go.
  shell::CommandAnswer call(std::string_view name, std::string_view args_json = "{}");
  // The same through a Store-free library path: the Service's shared handle.
  std::shared_ptr<Service> service() const { return service_; }

  TestLibrary library;  // first: every other member refers to its Service
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<SeamLog> seams = std::make_shared<SeamLog>();
  shell::Router router;

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace tavro::testing
