// list_devices against the stand-in model server's --list-devices.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "core/runtime/devices.hpp"
#include "platform/process/start_thread.hpp"
#include "tests/support/refusing_spawner.hpp"
#include "tests/support/standin.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::RefusingSpawner;
using testing::StandinServer;

TEST(DeviceListing, LinesAreFoundOnEitherStream) {
  // One device in the standin's configured list, expected back unchanged whether the listing is
  // printed on stdout or stderr.
  const nlohmann::json devices = {{{"id", "CUDA0"},
                                   {"name", "NVIDIA GeForce Testkort"},
                                   {"total_mib", 12288},
                                   {"free_mib", 11000}}};
  for (const bool on_stderr : {false, true}) {
    SCOPED_TRACE(on_stderr ? "stderr" : "stdout");
    StandinServer standin;
    standin.configure({{"devices", devices}, {"list_devices_stderr", on_stderr}});
    DeviceCache cache;
    // value() throws if list_devices returned an error, which fails the test.
    const auto found = list_devices(cache, standin.program()).value();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (GpuDevice{"CUDA0", "NVIDIA GeForce Testkort", 12288, 11000}));
  }
}

TEST(DeviceListing, OutputIsReadLineByLine) {
  StandinServer standin;
  // CRLF endings, the (none) line and a last line without a break. A single figure means the free
  // memory equals the total.
  standin.configure({{"list_devices_output",
                      "Available devices:\r\n  Vulkan0: Kort (8192 MiB)\r\n  (none)\n"
                      "  Vulkan1: Chip(TM) Card (16384 MiB, 9000 MiB free)"}});
  DeviceCache cache;
  const auto found = list_devices(cache, standin.program()).value();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (GpuDevice{"Vulkan0", "Kort", 8192, 8192})) << "free defaults to total";
  EXPECT_EQ(found[1], (GpuDevice{"Vulkan1", "Chip(TM) Card", 16384, 9000}));
}

TEST(DeviceListing, ListingThatNeverEndsIsKilledAndItsEmptyResultCached) {
  StandinServer standin;
  standin.configure({{"list_devices_hang", true}});
  DeviceCache cache;
  const auto started = std::chrono::steady_clock::now();
  // The listing never ends and is killed after 300 ms. The 20 s bound only checks that it did not
  // run on unchecked.
  EXPECT_TRUE(list_devices(cache, standin.program(), 300ms).value().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // A working server now: the cache still answers, until it is forgotten.
  standin.configure(
      {{"devices", {{{"id", "GPU0"}, {"name", "Kort"}, {"total_mib", 8192}, {"free_mib", 8192}}}}});
  // The empty result from the killed run is still served from the cache, even though the
  // configuration has changed.
  EXPECT_TRUE(list_devices(cache, standin.program(), 300ms).value().empty());
  cache.forget();
  // forget clears the cache, so this run starts the program again and finds the device.
  EXPECT_EQ(list_devices(cache, standin.program(), 5s).value().size(), 1u);
}

TEST(DeviceListing, ProgramThatCannotStartGivesNoDevices) {
  StandinServer standin;
  DeviceCache cache;
  // The program path in the empty temp dir cannot be started; that counts as no devices and is
  // cached.
  EXPECT_TRUE(list_devices(cache, standin.temp_dir() / "llama-server").value().empty());
  EXPECT_TRUE(list_devices(cache, standin.program()).value().empty()) << "the empty list is cached";
}

// A listing this process could not start, or could not start the threads to read, says
// nothing of the devices: an error, not an empty list, and nothing cached for it.
TEST(DeviceListing, AListingNotStartedForAShortageIsAnErrorAndNotCached) {
  StandinServer standin;
  standin.configure(
      {{"devices", {{{"id", "GPU0"}, {"name", "Kort"}, {"total_mib", 8192}, {"free_mib", 8192}}}}});
  DeviceCache cache;
  // Each code refuses the spawn with that errno, and the error returned carries the same value.
  for (const int code : {EAGAIN, ENOMEM, EMFILE}) {
    SCOPED_TRACE(code);
    RefusingSpawner refusing(code);
    const auto listed = list_devices(cache, standin.program(), 5s, refusing);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().value(), code);
  }
  {
    // Inside this block, starting the reading threads fails with EAGAIN, and the listing returns
    // that code.
    const platform::RefusedThreadStarts refused(EAGAIN);
    const auto listed = list_devices(cache, standin.program(), 5s);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().value(), EAGAIN);
  }
  // The device is found at the end, so none of the refused listings was cached.
  EXPECT_EQ(list_devices(cache, standin.program(), 5s).value().size(), 1u);
}

}  // namespace
}  // namespace tavro
