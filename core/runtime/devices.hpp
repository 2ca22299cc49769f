// Compute devices as the inference server reports them (`llama-server --list-devices`),
// the automatic choice among them, and the hardware report of the engine's
// detect_hardware. Everything here is pure except list_devices, which runs the server
// program once per DeviceCache (the engine keeps one and forgets it on restart).
//
// Threads: any. list_devices holds its cache's lock for the whole run (up to its
// limit), so a second caller waits and then gets the cached list.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process/process.hpp"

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

// One line of the server's device listing, "  ID: NAME (TOTAL MiB, FREE MiB free)", or
// none. The memory figures come from the last parenthesised group, so names that hold
// parentheses themselves ("Intel(R) UHD Graphics 770") keep them. A single figure is
// both total and free.
std::optional<GpuDevice> parse_device_line(std::string_view line);

// Every device line of the listing's output, in order.
std::vector<GpuDevice> parse_device_listing(std::string_view output);

// 3 for a discrete card, 0 for integrated graphics, 1 for anything else, by name.
int device_class(const GpuDevice& device);

// The device with at least MIN_FREE_MIB free and the greatest (class, free memory);
// on equal keys the later one. None when no device qualifies.
std::optional<GpuDevice> choose_device(const std::vector<GpuDevice>& devices);

// The device list of one engine configuration: empty until the first list_devices, then
// that call's result (an empty list after a failed detection too, but not after one
// that could not be started) until forgotten.
class DeviceCache {
 public:
  // The next list_devices runs the program again.
  void forget();

 private:
  friend std::expected<std::vector<GpuDevice>, std::error_code> list_devices(
      DeviceCache&, const std::filesystem::path&, std::chrono::milliseconds, platform::Spawner&);
  std::mutex mutex_;
  std::optional<std::vector<GpuDevice>> devices_;  // guarded by mutex_
};

inline constexpr std::chrono::milliseconds DEVICE_LISTING_LIMIT{20'000};

// The devices, or the error that kept the listing from starting at all.
using DeviceListing = std::expected<std::vector<GpuDevice>, std::error_code>;

// The cached list, or the devices `program --list-devices` prints on standard output or
// standard error, which is then cached. A program that cannot be started, a failed wait,
// output that is not UTF-8 or a run longer than `limit` (the child is killed) give fewer
// or no devices. Fails only when this process could not start the program or a thread
// to read it for its own shortage (platform::is_start_shortage), which says nothing of
// the devices: nothing is cached then, and the next call runs the program again.
[[nodiscard]] DeviceListing list_devices(DeviceCache& cache, const std::filesystem::path& program,
                                         std::chrono::milliseconds limit = DEVICE_LISTING_LIMIT,
                                         platform::Spawner& spawner = platform::system_spawner());

// {"id", "name", "total_mib", "free_mib"} in that order.
nlohmann::ordered_json serialize_gpu_device(const GpuDevice& device);
// {"llama_found", "devices", "chosen", "min_free_mib"} in that order.
nlohmann::ordered_json serialize_hardware_info(const HardwareInfo& info);

}  // namespace tavro
