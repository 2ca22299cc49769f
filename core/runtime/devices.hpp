// Compute devices as the inference server reports them, and the hardware report of
// the engine's detect_hardware.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

struct GpuDevice {
  std::string id;
  std::string name;
  std::uint64_t total_mib = 0;
  std::uint64_t free_mib = 0;

  bool operator==(const GpuDevice&) const = default;
};

// The minimum free memory for a device to be chosen automatically.
inline constexpr std::uint64_t MIN_FREE_MIB = 6500;

struct HardwareInfo {
  bool llama_found = false;
  std::vector<GpuDevice> devices;
  std::optional<GpuDevice> chosen;
  std::uint64_t min_free_mib = MIN_FREE_MIB;
};

}  // namespace tavro
