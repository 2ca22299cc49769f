// TestLibrary: a library file in a fresh data folder, reached through a Service whose
// engine is a FakeEngine: what every suite that works on the store sets up first.
//
// Threads: built and dropped on the test's thread; open() may be called from any
// thread, each Store then belonging to its caller. Owns the folder, which goes away
// with the library.
#pragma once

#include <chrono>
#include <memory>

#include "core/service/service.hpp"
#include "core/store/store.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::testing {

// A Store on the Service's library. Failing to open fails the test with the error's
// text (by an exception, which GoogleTest reports), since no Store could be handed back.
Store open_or_fail(const Service& service);

class TestLibrary {
 public:
  explicit TestLibrary(std::chrono::milliseconds settle_time = DEFAULT_SETTLE_TIME);
  TestLibrary(const TestLibrary&) = delete;
  TestLibrary& operator=(const TestLibrary&) = delete;

  // A Store on the library, through open_or_fail.
  Store open() const { return open_or_fail(service); }

  TempDir data;  // the data folder; the library file is data / "library.sqlite"
  const std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  Service service;
};

}  // namespace tavro::testing
