// The status report with the real LocalEngine against the stand-in model server: a
// report taken while a server starts answers at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/service/local_engine.hpp"
#include "core/service/service.hpp"
#include "core/status/status.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// Starts a real LocalEngine whose StandinServer delays its load by 3000 ms, and begins chat_client
// on another thread. It then checks that build_status_report returns during that load with
// generation stopped, and shows ready after the start succeeds. The loop waits up to about five
// seconds for server_file_prefixes to show that the start has begun.
TEST(StatusReportWithServers, AnswersWhileTheAnsweringServerLoads) {
  testing::StandinServer standin;
  EngineLimits limits;
  limits.generation_start = 20s;
  const auto engine = std::make_shared<LocalEngine>(standin.temp_dir(), standin.logs_dir(), limits);
  engine->configure(Settings{standin.program().parent_path().string(),
                             standin.models_dir().string(), std::nullopt, false});
  standin.configure({{"load_delay_ms", 3000}});
  testing::TempDir data;
  const Service service(data / "library.sqlite", engine, 0ms);

  std::atomic<bool> started{false};
  auto start = std::async(std::launch::async, [&] {
    auto client = engine->chat_client();
    started = true;
    return client.has_value();
  });
  for (int i = 0; i < 1000 && engine->server_file_prefixes().empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(engine->server_file_prefixes().empty()) << "the start never began";

  const auto report = build_status_report(service);
  // started is set only after chat_client returns, so false here shows that the report did not
  // wait for the load.
  EXPECT_FALSE(started) << "the report waited for the start";
  ASSERT_THAT(report, testing::Succeeds());
  EXPECT_EQ(report->engine.generation, "stopped");
  EXPECT_TRUE(start.get());
  EXPECT_EQ(build_status_report(service)->engine.generation, "ready");
}

}  // namespace
}  // namespace tavro
