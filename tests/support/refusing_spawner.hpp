// RefusingSpawner: a Spawner that fails the starts it is told to with one errno, as the
// system's does with its process table full (EAGAIN), this process out of descriptors
// (EMFILE) or the program missing (ENOENT); the other starts go to the system's spawner.
//
// Threads: any; `refuse` is read at each start, so a test may change it between them.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>

#include "platform/process/process.hpp"

namespace tavro::testing {

class RefusingSpawner final : public platform::Spawner {
 public:
  using Which = std::function<bool(const platform::SpawnRequest&)>;

  // Every start refused; `which` given, only those it picks.
  explicit RefusingSpawner(int code, Which which = {}) : code_(code), which_(std::move(which)) {}
  std::expected<std::unique_ptr<platform::Child>, std::error_code> spawn(
      const platform::SpawnRequest& request) override {
    if (which_ && !which_(request)) return platform::system_spawner().spawn(request);
    ++refusals_;
    return std::unexpected(std::error_code(code_, std::generic_category()));
  }
  // The starts refused so far.
  int refusals() const { return refusals_.load(); }

 private:
  const int code_;
  const Which which_;
  std::atomic<int> refusals_{0};
};

}  // namespace tavro::testing
