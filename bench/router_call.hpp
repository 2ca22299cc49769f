// One command through the command router, as the page sends it, waited for: its reply
// and the time until it came. For the benchmarks that drive the core through the page's
// commands.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/commands/router.hpp"

namespace tavro::bench {

struct Replied {
  shell::CommandAnswer answer;
  double ms = 0;
};

inline Replied call(const shell::Router& router, const std::string& name, const std::string& args) {
  struct Slot {
    std::mutex mutex;
    std::optional<shell::CommandAnswer> answer;
  };
  auto slot = std::make_shared<Slot>();
  const auto start = std::chrono::steady_clock::now();
  router.dispatch(name, args, shell::CommandReply([slot](shell::CommandAnswer answer) {
                    std::lock_guard lock(slot->mutex);
                    slot->answer = std::move(answer);
                  }));
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->answer) {
        return {*slot->answer,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count()};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tavro::bench
