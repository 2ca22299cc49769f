/*
 * Tests for the device functions that start no process. They cover parsing single lines and whole
 * listings, ranking devices by class and free memory, and the JSON form of the hardware info.
 */
#include "core/runtime/devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro {
namespace {

using ::testing::ElementsAre;

TEST(DeviceLines, ParsesWhatTheServerPrints) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<GpuDevice> expected;
  };
  // The memory group is the last parenthesised part, so parentheses in the name are kept. Pieces
  // that are not numbers are skipped, a plus sign is accepted, and Unicode spaces count as spaces.
  // A line is rejected when its id has a space, or it has no parentheses or no number.
  const Case cases[] = {
      {"typical", "  GPU0: GeForce Test Card (12282 MiB, 11138 MiB free)",
       GpuDevice{"GPU0", "GeForce Test Card", 12282, 11138}},
      {"single figure", "Vulkan0: Some Card (8192 MiB)",
       GpuDevice{"Vulkan0", "Some Card", 8192, 8192}},
      {"parentheses in the name", "GPU1: Chip(TM) Card (16384 MiB, 9000 MiB free)",
       GpuDevice{"GPU1", "Chip(TM) Card", 16384, 9000}},
      {"vendor mark", "SYCL0: Intel(R) UHD Graphics 770 (7892 MiB, 7000 MiB free)",
       GpuDevice{"SYCL0", "Intel(R) UHD Graphics 770", 7892, 7000}},
      {"plus sign and odd pieces", "CUDA0: Card (x, +4096 MiB, junk, 100 MiB free)",
       GpuDevice{"CUDA0", "Card", 4096, 100}},
      {"unicode spaces", "\u3000GPU2: Card\u00a0(\u20032048\u2003MiB,\u00a01024 MiB free)\u2029",
       GpuDevice{"GPU2", "Card", 2048, 1024}},
      {"heading", "Available devices:", std::nullopt},
      {"none marker", "  (none)", std::nullopt},
      {"colon at end", "GPU0:", std::nullopt},
      {"space in id", "GPU 0: Card (100 MiB)", std::nullopt},
      {"no parentheses", "GPU0: Card 100 MiB", std::nullopt},
      {"no number", "GPU0: Card (lots of memory)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_device_line(c.line), c.expected);
  }
}

TEST(DeviceLines, ListingKeepsLineOrderAndDropsCarriageReturns) {
  // The CR is dropped from each line, the empty line is skipped, and the devices stay in listing
  // order. Empty input gives an empty list.
  EXPECT_THAT(
      parse_device_listing("Available devices:\r\n  A: Card one (100 MiB)\r\n"
                           "\n  B: Card two (200 MiB, 50 MiB free)"),
      ElementsAre(GpuDevice{"A", "Card one", 100, 100}, GpuDevice{"B", "Card two", 200, 50}));
  EXPECT_THAT(parse_device_listing(""), ::testing::IsEmpty());
}

TEST(DeviceChoice, ClassBeforeMemoryLaterWinsTiesAndFloorHolds) {
  const GpuDevice integrated{"0", "Intel(R) Iris Xe Graphics", 16000, 8000};
  const GpuDevice discrete{"1", "NVIDIA GeForce RTX 4070", 12000, 7000};
  const GpuDevice twin{"2", "NVIDIA GeForce RTX 4070", 12000, 7000};
  const GpuDevice small{"3", "Radeon RX 6600", 8192, 6000};
  const GpuDevice other{"4", "Some Accelerator", 32000, 30000};

  EXPECT_EQ(device_class(integrated), 0);
  EXPECT_EQ(device_class(discrete), 3);
  EXPECT_EQ(device_class(GpuDevice{"5", "Intel Arc A770", 16000, 16000}), 3);
  EXPECT_EQ(device_class(other), 1);

  // Class wins over memory: the integrated card has more free memory and still loses.
  EXPECT_EQ(choose_device({integrated, discrete}), discrete);
  // Equal devices: the later one in the list wins.
  EXPECT_EQ(choose_device({discrete, twin}), twin);
  // 6000 MiB free is under the 6500 MiB floor, so nothing is chosen.
  EXPECT_EQ(choose_device({small}), std::nullopt);
  EXPECT_EQ(choose_device({integrated, other}), other);
  // Exactly 6500 MiB free passes, so the floor is inclusive.
  EXPECT_EQ(choose_device({GpuDevice{"6", "Card", 6500, 6500}})->id, "6");
  EXPECT_EQ(choose_device({}), std::nullopt);
}

TEST(HardwareJson, MembersInOrderAndNullWhenNothingChosen) {
  HardwareInfo info;
  info.llama_found = true;
  info.devices = {GpuDevice{"GPU0", "Kort \"X\"", 8192, 4096}};
  // The members come out in a fixed order, not sorted. The quotes in the name are escaped, chosen
  // is null, and min_free_mib reports the 6500 floor.
  EXPECT_EQ(serialize_hardware_info(info).dump(),
            R"({"llama_found":true,"devices":[{"id":"GPU0","name":"Kort \"X\"","total_mib":8192,)"
            R"("free_mib":4096}],"chosen":null,"min_free_mib":6500})");
  info.chosen = GpuDevice{"GPU0", "K", 1, 2};
  EXPECT_EQ(serialize_hardware_info(info)["chosen"].dump(),
            R"({"id":"GPU0","name":"K","total_mib":1,"free_mib":2})");
}

}  // namespace
}  // namespace tavro
