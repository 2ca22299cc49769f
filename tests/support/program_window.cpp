#include "tests/support/program_window.hpp"

#include <cstdlib>
#include <fstream>

#include "core/index/folder_rules.hpp"
#include "shell/app.hpp"
#include "shell/commands/later_commands.hpp"
#include "shell/commands/page_commands.hpp"
#include "shell/commands/window_handler.hpp"
#include "shell/setup.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/model_files.hpp"

namespace tavro::testing {

using namespace std::chrono_literals;
using nlohmann::json;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ProgramWindow::SetUp() {
  make_ready_model_files(standin_.models_dir());
  std::ofstream(root_ / "faktura.txt") << "Fakturan ska betalas inom 30 dagar.\n";
  library_ = data_ / "tavro" / "library.sqlite";
  std::filesystem::create_directories(library_.parent_path());
  {
    // The seeding service lives only in this block, so it is gone before the program opens the
    // same library. A failed ASSERT_TRUE returns from SetUp and skips the environment below.
    Service seed(library_, std::make_shared<FakeEngine>());
    ASSERT_TRUE(set_root_folder(seed, root_.path()));
  }
  // The program runs in this process, so this process's environment is the one it reads. The last
  // argument 1 replaces any value already set.
  for (const auto& [name, value] : standin_.program_environment()) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

void ProgramWindow::TearDown() {
  if (app_ && app_->has_window()) app_->close_window();
  shell::shut_down(service_);
  // A scan or an answer ends once the engine is gone.
  if (service_ && app_) {
    // Waits at most WAIT for the job and any answer to stop; the outcome is not checked.
    app_->run_until([&] { return !service_->job_busy && !service_->answering; }, WAIT);
  }
  service_.reset();
  app_.reset();
}

bool ProgramWindow::open_window() {
  auto started = platform::webview::WebviewApp::start();
  EXPECT_TRUE(started) << started.error();
  if (!started) return false;
  app_ = std::move(*started);
  auto router = std::make_shared<shell::Router>(app_->handle(), shell::program_seams({}));
  shell::register_page_commands(*router);
  app_->set_command_handler(shell::window_command_handler(router));
  // The data folder is the one holding library.sqlite, so the program opens the library SetUp
  // seeded.
  auto service =
      shell::set_up_application(*app_, *router, {"--data-dir", library_.parent_path().string()});
  EXPECT_TRUE(service) << service.error();
  if (!service) return false;
  service_ = *service;
  if (!app_->run_until([&] { return app_->page_loaded(); }, WAIT)) {
    ADD_FAILURE() << "the page did not load";
    return false;
  }
  if (!until_script("return document.querySelector('.chat-messages') !== null;")) {
    ADD_FAILURE() << "the page did not show the chat";
    return false;
  }
  // One indexed document, the faktura.txt written in SetUp, shows that the rescan is done.
  if (!app_->run_until([&] { return documents_with_status("indexed") == 1; }, WAIT)) {
    ADD_FAILURE() << "the page's rescan did not index the root";
    return false;
  }
  return true;
}

std::optional<json> ProgramWindow::script(const std::string& body) {
  // Shared with the callback, which may come after a timeout.
  auto result = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
  app_->call_script(body, [result](auto outcome) { *result = std::move(outcome); });
  // Gives none when the wait runs out or the outcome holds an error. Otherwise the text is parsed,
  // and json::parse throws if it is not JSON.
  if (!app_->run_until([&] { return result->has_value(); }, WAIT) || !**result)
    return std::nullopt;
  return json::parse(***result);
}

bool ProgramWindow::until_script(const std::string& body) {
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only a JSON true ends the wait; a script that fails or returns anything else counts as not
    // yet.
    if (script(body) == json(true)) return true;
    // A predicate that is never true turns the main loop for 50 ms, as the pause between tries, so
    // the page keeps working while the test waits.
    app_->run_until([] { return false; }, 50ms);
  }
  return false;
}

std::pair<int, int> ProgramWindow::centre_of(const std::string& selector) {
  // dump() turns the selector into a quoted, escaped JavaScript string. With no matching element
  // the script throws, script gives none and the EXPECT below fails.
  auto rect = script("const r = document.querySelector(" + json(selector).dump() +
                     ").getBoundingClientRect();"
                     "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  EXPECT_TRUE(rect && rect->is_array()) << selector;
  if (!rect || !rect->is_array()) return {0, 0};
  return {(*rect)[0].get<int>(), (*rect)[1].get<int>()};
}

std::int64_t ProgramWindow::documents_with_status(const std::string& status) const {
  auto store = open_store(library_, 2000ms);
  if (!store) return -1;
  return store->db()
      .query_int64("SELECT COUNT(*) FROM documents WHERE status = ?", status)
      .value_or(-1);
}

}  // namespace tavro::testing
