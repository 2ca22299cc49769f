/*
 * Finds the GPU devices that a llama program lists and picks one to run on. list_devices runs the
 * program with --list-devices under a time limit, joins its stdout and stderr, and parses each
 * line shaped "id: name (numbers)" into a GpuDevice. The first listing that is not a failure stays
 * in the DeviceCache until forget. choose_device skips devices below MIN_FREE_MIB and then ranks
 * the rest by name class first and free memory second. The serializers write devices and hardware
 * info as ordered JSON.
 */
#include "core/runtime/devices.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include "core/unicode.hpp"
#include "platform/process/start_thread.hpp"

namespace tavro {
namespace {

// The first word of `piece` (words end at Unicode white space) as an unsigned decimal,
// a leading '+' allowed.
std::optional<std::uint64_t> number_of(std::string_view piece) {
  piece = trim_white_space(piece);
  std::size_t end = 0;
  while (end < piece.size()) {
    std::size_t next = end;
    if (is_white_space(next_code_point(piece, next))) break;
    end = next;
  }
  std::string_view word = piece.substr(0, end);
  // Example: "+8192 MiB" gives 8192, while "MiB" or "8k" give nothing, since from_chars must
  // consume the whole word.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [rest, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || rest != word.data() + word.size()) return std::nullopt;
  return value;
}

// The next comma piece whose first word is a number; consumes the pieces it passes.
std::optional<std::uint64_t> next_number(std::vector<std::string_view>::const_iterator& it,
                                         std::vector<std::string_view>::const_iterator end) {
  while (it != end) {
    // Pieces without a leading number, such as a label, are skipped and consumed.
    if (auto value = number_of(*it++)) return value;
  }
  return std::nullopt;
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower;
}

}  // namespace

std::optional<GpuDevice> parse_device_line(std::string_view line) {
  line = trim_white_space(line);
  // The id is everything before the first ": " and must be non-empty with no space; any other line
  // yields no device.
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = line.substr(0, colon);
  if (id.empty() || id.find(' ') != std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(colon + 2);
  // The last '(' is used, so a name that itself holds parentheses stays whole.
  const auto open = rest.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim_white_space(rest.substr(0, open));
  std::string_view memory = rest.substr(open + 1);
  while (memory.ends_with(')')) memory.remove_suffix(1);

  // Example: "(8192 MiB, 7000 MiB free)" splits into "8192 MiB" and " 7000 MiB free", giving total
  // 8192 and free 7000; a single number makes free equal to total.
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto comma = memory.find(',', start);
    pieces.push_back(memory.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  auto it = pieces.cbegin();
  const auto total = next_number(it, pieces.cend());
  if (!total) return std::nullopt;
  const auto free = next_number(it, pieces.cend());
  return GpuDevice{std::string(id), std::string(name), *total, free.value_or(*total)};
}

std::vector<GpuDevice> parse_device_listing(std::string_view output) {
  std::vector<GpuDevice> devices;
  for (std::size_t start = 0; start <= output.size();) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto device = parse_device_line(line)) devices.push_back(std::move(*device));
    start = end + 1;
  }
  return devices;
}

// Gives 3 for a name holding a discrete-GPU word, 0 for an integrated-GPU word and 1 otherwise,
// matched on the ASCII-lowercased name. Discrete words are checked first, so a name holding both
// words counts as 3.
int device_class(const GpuDevice& device) {
  static constexpr std::array<std::string_view, 6> DISCRETE = {"nvidia",    "geforce",    "quadro",
                                                                "radeon rx", "radeon pro", "arc "};
  static constexpr std::array<std::string_view, 3> INTEGRATED = {"graphics", "uhd", "iris"};
  const std::string name = lower_ascii(device.name);
  const auto contains = [&](std::string_view word) { return name.find(word) != std::string::npos; };
  if (std::ranges::any_of(DISCRETE, contains)) return 3;
  if (std::ranges::any_of(INTEGRATED, contains)) return 0;
  return 1;
}

std::optional<GpuDevice> choose_device(const std::vector<GpuDevice>& devices) {
  const GpuDevice* best = nullptr;
  for (const auto& device : devices) {
    // A device below MIN_FREE_MIB free is never chosen, whatever its class.
    if (device.free_mib < MIN_FREE_MIB) continue;
    // ">=" lets a later device with an equal key win.
    if (best == nullptr || std::pair(device_class(device), device.free_mib) >=
                               std::pair(device_class(*best), best->free_mib)) {
      // Example: with both above the minimum, a discrete card with 2000 MiB free replaces an
      // integrated one with 8000, because class is compared first.
      best = &device;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

void DeviceCache::forget() {
  std::lock_guard lock(mutex_);
  devices_.reset();
}

namespace {

constexpr std::chrono::milliseconds LISTING_POLL{50};

// The text of one drained pipe; empty when it was not read to its end by `deadline`,
// failed, or is not UTF-8.
std::string pipe_text(platform::PipeReader& reader,
                      std::chrono::steady_clock::time_point deadline) {
  auto result = reader.wait_until(deadline);
  // A wait failure, a read error or text that is not UTF-8 all give empty text, so a bad stream
  // adds no device lines.
  if (!result || result->error || !is_valid_utf8(result->bytes)) return {};
  return std::move(result->bytes);
}

DeviceListing run_device_listing(const std::filesystem::path& program,
                                 std::chrono::milliseconds limit, platform::Spawner& spawner) {
  platform::SpawnRequest request;
  request.program = program;
  request.args = {"--list-devices"};
  request.output = platform::ChildOutput::Pipes;
  auto child = spawner.spawn(request);
  if (!child) {
    // Only a shortage of process resources is an error; any other failure to start counts as a
    // listing with no devices.
    if (platform::is_start_shortage(child.error())) return std::unexpected(child.error());
    return std::vector<GpuDevice>{};
  }
  // A reader not started leaves the child to be killed as it is dropped.
  auto out = platform::PipeReader::start((*child)->take_stdout());
  if (!out) return std::unexpected(out.error());
  auto err = platform::PipeReader::start((*child)->take_stderr());
  if (!err) return std::unexpected(err.error());
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto ended = (*child)->try_wait();
    // A failed wait returns an empty device list as a success, not an error.
    if (!ended) return {};
    if (*ended) break;
    // Polls every 50 ms; a child still running once `limit` has passed is killed, and the listing
    // is empty.
    if (std::chrono::steady_clock::now() - start > limit) {
      (*child)->kill_and_wait();
      return {};
    }
    std::this_thread::sleep_for(LISTING_POLL);
  }
  // The pipes close with the child; a descendant that kept one open gets no longer
  // than the listing's own limit.
  const auto deadline = start + limit;
  std::string text = pipe_text(*out, deadline);
  // The newline keeps the last line of stdout from joining the first line of stderr; both are
  // parsed the same way.
  text += '\n';
  text += pipe_text(*err, deadline);
  return parse_device_listing(text);
}

}  // namespace

DeviceListing list_devices(DeviceCache& cache, const std::filesystem::path& program,
                           std::chrono::milliseconds limit, platform::Spawner& spawner) {
  // The lock is held while the child runs, so concurrent callers wait for one listing instead of
  // each starting the program.
  std::lock_guard lock(cache.mutex_);
  if (!cache.devices_) {
    auto listed = run_device_listing(program, limit, spawner);
    // A failed listing is not cached, so the next call tries again; an empty listing is cached.
    if (!listed) return listed;
    cache.devices_ = std::move(*listed);
  }
  return *cache.devices_;
}

nlohmann::ordered_json serialize_gpu_device(const GpuDevice& device) {
  nlohmann::ordered_json json;
  json["id"] = device.id;
  json["name"] = device.name;
  json["total_mib"] = device.total_mib;
  json["free_mib"] = device.free_mib;
  return json;
}

nlohmann::ordered_json serialize_hardware_info(const HardwareInfo& info) {
  nlohmann::ordered_json json;
  json["llama_found"] = info.llama_found;
  json["devices"] = nlohmann::ordered_json::array();
  for (const auto& device : info.devices) json["devices"].push_back(serialize_gpu_device(device));
  json["chosen"] =
      info.chosen ? serialize_gpu_device(*info.chosen) : nlohmann::ordered_json(nullptr);
  json["min_free_mib"] = info.min_free_mib;
  return json;
}

}  // namespace tavro
