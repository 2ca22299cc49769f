#include "shell/opener.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/errors/error_text.hpp"
#include "platform/process/process.hpp"
#include "platform/process/start_thread.hpp"

namespace tavro::shell {

std::expected<void, std::string> open_with_desktop(const std::filesystem::path& path) {
  // The waiting thread comes first: an opener started without one would be left a
  // zombie, or killed as it was dropped.
  std::promise<std::unique_ptr<platform::Child>> started;
  auto waiter = platform::start_thread([child = started.get_future()]() mutable {
    using namespace std::chrono_literals;
    const std::unique_ptr<platform::Child> opener = child.get();
    if (!opener) return;
    // A child whose state cannot be asked is left alone, as the process layer does.
    for (;;) {
      auto state = opener->try_wait();
      if (!state || *state) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  if (!waiter) {
    return std::unexpected("filhanteraren kan inte startas: " +
                           platform::start_error_text(waiter.error().value()));
  }
  waiter->detach();

  platform::SpawnRequest request;
  request.program = "/usr/bin/xdg-open";
  request.args = {path.string()};
  auto child = platform::system_spawner().spawn(request);
  if (!child) {
    started.set_value(nullptr);
    return std::unexpected("filhanteraren kan inte startas: " +
                           platform::start_error_text(child.error().value()));
  }
  started.set_value(std::move(*child));
  return {};
}

}  // namespace tavro::shell
