// StandinServers: the stand-in's embedding and chat servers, started once for a suite
// of end-to-end tests, and handed to a test's FakeEngine as real clients.
//
// Threads: built and dropped on the test's thread; the servers answer any thread.
#pragma once

#include <optional>

#include "core/runtime/server.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/standin.hpp"

namespace tavro::testing {

class StandinServers {
 public:
  // Starts both servers; a failed start throws with the error's text, which GoogleTest
  // reports (a suite set-up has no result to hand back).
  StandinServers();

  // Gives `engine` a real embedding client (the default profile) and chat client.
  void serve(FakeEngine& engine) const;

  const ServerProcess& embedding() const { return *embedding_; }
  const StandinServer& standin() const { return standin_; }

 private:
  StandinServer standin_;
  std::optional<ServerProcess> embedding_;
  std::optional<ServerProcess> chat_;
};

}  // namespace tavro::testing
