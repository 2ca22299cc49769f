// The program's window in the test's own process, for tests that watch the page while
// the program works: the program's own set-up, router and page on a data folder whose
// library has a root holding one document ("faktura.txt"), the stand-in model server as
// both model servers. Scripts run in the page; the test shares the main thread with the
// window, so every wait iterates the main loop.
//
// A fixture: derive the test's own from it, configure `standin_` before `open_window`
// (its servers start as the page's first rescan indexes the document).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/service/service.hpp"
#include "platform/webview/webview.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::testing {

class ProgramWindow : public ::testing::Test {
 protected:
  // How long any one wait lasts before it counts as failed.
  static constexpr std::chrono::seconds WAIT{120};

  void SetUp() override;
  // Closes the window as its close does and waits until the jobs it started have ended,
  // so the folders outlive them.
  void TearDown() override;

  // Opens the window and waits until the page's own rescan has indexed the document.
  // Fails the test (and returns false) when that does not happen.
  bool open_window();

  // What `body`, run as an async function in the page, returned; none on failure.
  std::optional<nlohmann::json> script(const std::string& body);
  // Runs `body` until it returns true, up to WAIT.
  bool until_script(const std::string& body);
  // The centre of the first element `selector` finds, on the screen (the window opens
  // at the corner of a screen without a window manager).
  std::pair<int, int> centre_of(const std::string& selector);
  // Documents of the library whose status is `status`, or -1.
  std::int64_t documents_with_status(const std::string& status) const;

  TempDir data_;
  TempDir root_;
  StandinServer standin_;
  std::filesystem::path library_;
  std::unique_ptr<platform::webview::WebviewApp> app_;
  std::shared_ptr<Service> service_;
};

// Milliseconds since 1970 by the wall clock, the clock the page and the stand-in use.
std::int64_t wall_ms();

}  // namespace tavro::testing
