#include "shell/opener.hpp"

#include <chrono>
#include <thread>

#include "platform/process/process.hpp"

namespace tavro::shell {

std::expected<void, std::string> open_with_desktop(const std::filesystem::path& path) {
  platform::SpawnRequest request;
  request.program = "/usr/bin/xdg-open";
  request.args = {path.string()};
  auto child = platform::system_spawner().spawn(request);
  if (!child) return std::unexpected("filhanteraren kan inte startas: " + child.error().message());
  std::thread([child = std::move(*child)]() mutable {
    using namespace std::chrono_literals;
    // A child whose state cannot be asked is left alone, as the process layer does.
    for (;;) {
      auto state = child->try_wait();
      if (!state || *state) return;
      std::this_thread::sleep_for(200ms);
    }
  }).detach();
  return {};
}

}  // namespace tavro::shell
