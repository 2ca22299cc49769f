// The stand-in program's command line and --list-devices, run as device detection and
// the runtime run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/devices.hpp"
#include "platform/process/process.hpp"
#include "tests/support/standin.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::StandinServer;

struct Run {
  std::string out;
  std::string err;
  platform::ExitStatus status;
};

Run run(const StandinServer& standin, std::vector<std::string> args) {
  platform::SpawnRequest request{
      standin.program(), std::move(args), platform::ChildOutput::Pipes, {}, {}};
  auto child = platform::system_spawner().spawn(request);
  EXPECT_TRUE(child);
  auto out = platform::PipeReader::start((*child)->take_stdout()).value();
  auto err = platform::PipeReader::start((*child)->take_stderr()).value();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto out_text = out.wait_until(deadline);
  auto err_text = err.wait_until(deadline);
  Run result;
  result.out = out_text ? out_text->bytes : "";
  result.err = err_text ? err_text->bytes : "";
  // kill_and_wait comes after both pipes are read, so the program has normally exited by then and
  // this only collects its status.
  result.status = (*child)->kill_and_wait().value_or(platform::ExitStatus{});
  return result;
}

TEST(StandinProgram, ListsDevicesInTheServersFormat) {
  StandinServer standin;
  // With no devices configured, the listing goes to stdout with a single "(none)" line, and the
  // program exits with 0.
  auto none = run(standin, {"--list-devices"});
  EXPECT_EQ(none.out, "Available devices:\n  (none)\n");
  EXPECT_EQ(none.status.describe(), "exit code: 0");

  standin.configure({{"devices",
                      {{{"id", "CUDA0"},
                        {"name", "NVIDIA GeForce RTX 4070"},
                        {"total_mib", 12282},
                        {"free_mib", 11138}},
                       {{"id", "Vulkan1"},
                        {"name", "Intel(R) UHD Graphics"},
                        {"total_mib", 8192},
                        {"free_mib", 8000}}}},
                     {"list_devices_stderr", true}});
  auto two = run(standin, {"--list-devices"});
  EXPECT_EQ(two.out, "");
  EXPECT_EQ(two.err,
            "Available devices:\n"
            "  CUDA0: NVIDIA GeForce RTX 4070 (12282 MiB, 11138 MiB free)\n"
            "  Vulkan1: Intel(R) UHD Graphics (8192 MiB, 8000 MiB free)\n");
  // The core reads the stand-in's listing as it reads the real server's.
  EXPECT_EQ(parse_device_listing(two.err),
            (std::vector<GpuDevice>{{"CUDA0", "NVIDIA GeForce RTX 4070", 12282, 11138},
                                    {"Vulkan1", "Intel(R) UHD Graphics", 8192, 8000}}));
  // The "(none)" listing parses to no devices.
  EXPECT_TRUE(parse_device_listing(none.out).empty());
}

TEST(StandinProgram, RefusesWhatTheRealServerRefuses) {
  StandinServer standin;
  // A real model file is used, so the "unknown device" case fails on the device and not on the
  // model. The "no model file" case adds ".missing" to the same path.
  const auto model = (standin.models_dir() / testing::EMBEDDING_MODEL_FILE).string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"unknown flag", {"--verbose"}, "error: invalid argument: --verbose\n"},
      {"missing value", {"-m"}, "error: expected value for argument -m\n"},
      {"bad number", {"-c", "many"}, "error: invalid value for -c: many\n"},
      {"unknown device", {"-m", model, "--device", "GPU7"}, "error: invalid device: GPU7\n"},
      {"no model file",
       {"-m", model + ".missing", "--host", "127.0.0.1", "--port", "1"},
       "error: failed to load model '" + model + ".missing'\n"},
  };
  // Each refusal must exit with code 1. Its message only has to end stderr, so any earlier output
  // is allowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(standin, c.args);
    EXPECT_EQ(result.status.describe(), "exit code: 1");
    EXPECT_THAT(result.err, ::testing::EndsWith(c.error));
  }
}

}  // namespace
}  // namespace tavro
