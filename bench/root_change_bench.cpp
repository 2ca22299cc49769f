// A root change during a first indexing, driven through the page's commands (the real
// command router and workers) against the stand-in embedding server: a root of 20 000
// text files is being indexed; once 300 are done the root changes to one of 303 files
// and the page asks for a rescan at once, as it does after choose_root. Meanwhile the
// document list (list_documents) and the status counts (get_status) are read every
// 50 ms, as the page would. Prints how long after choose_root returned a row of the old
// root still showed (a row named "#orphan#…", any other row not of the new root, a count
// of documents above the new root's), when the new root's scan listed it, when its
// indexing began and ended, and every index_done after the change.
// TAVRO_ROOT_CHANGE_FILES sets the old root's size (20 000 when unset). See
// bench/README.md.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/router_call.hpp"
#include "core/runtime/client.hpp"
#include "core/runtime/server.hpp"
#include "core/service/service.hpp"
#include "shell/commands/page_commands.hpp"
#include "shell/commands/router.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t NEW_FILES = 303;
constexpr std::size_t CHANGE_AFTER = 300;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "root_change_bench: %s failed\n", what);
  std::exit(1);
}

std::size_t old_files() {
  const char* text = std::getenv("TAVRO_ROOT_CHANGE_FILES");
  return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 20000;
}

// Events as the page receives them, each with the moment it came.
class TimedApp final : public AppHandle {
 public:
  struct Event {
    Clock::time_point at;
    json payload;
  };
  std::expected<void, platform::webview::EmitError> emit(std::string_view name,
                                                         std::string payload_json) override {
    if (name != UI_EVENT_NAME) return {};
    std::lock_guard lock(mutex_);
    events_.push_back({Clock::now(), json::parse(payload_json)});
    return {};
  }
  void request_exit(int) override {}
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

void write_files(const std::filesystem::path& folder, const std::string& prefix,
                 std::size_t count) {
  std::filesystem::create_directories(folder);
  for (std::size_t i = 0; i < count; ++i) {
    const auto path = folder / (prefix + std::to_string(i) + ".txt");
    std::ofstream(path) << "Anteckning " << prefix << i << " om mötet på torsdag.\n\n"
                        << "Budgeten för projekt " << i << " ses över i vår.\n";
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
    check(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "utimensat");
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace
}  // namespace tavro

int main() {
  using namespace tavro;
  testing::StandinServer standin;
  auto server = start_server(standin.params(false), false);
  check(server.has_value(), "embedding server");
  testing::TempDir dir;
  const std::size_t files = old_files();
  write_files(dir.path() / "gammal", "f", files);
  write_files(dir.path() / "ny", "ny", NEW_FILES);
  std::filesystem::create_directories(dir.path() / "data");

  auto engine = std::make_shared<testing::FakeEngine>();
  engine->set_embedding_client(std::make_shared<ServerEmbeddingClient>(
      server->port(), server->api_key(), default_embedding_profile()));
  auto service = std::make_shared<Service>(dir.path() / "data" / "library.sqlite", engine,
                                           std::chrono::milliseconds(0));
  auto app = std::make_shared<TimedApp>();
  shell::Router router(app, shell::CommandSeams{});
  shell::register_page_commands(router);
  router.set_service(service);

  const auto choose = [&](const std::filesystem::path& root) {
    return bench::call(router, "choose_root", json{{"path", root.string()}}.dump());
  };
  check(choose(dir.path() / "gammal").answer.ok, "choose_root");
  check(bench::call(router, "rescan", "{}").answer.ok, "rescan");
  for (bool reached = false; !reached;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto& event : app->events()) {
      reached = reached || (event.payload["type"] == "index_progress" &&
                            event.payload["done"].get<std::size_t>() >= CHANGE_AFTER);
    }
  }

  const auto changing = Clock::now();
  const bench::Replied changed = choose(dir.path() / "ny");
  check(changed.answer.ok, "choose_root (the new root)");
  const auto returned = Clock::now();
  check(bench::call(router, "rescan", "{}").answer.ok, "rescan (the new root)");

  // Read as the page would until the new root is indexed, and a second more.
  std::optional<Clock::time_point> orphan_seen, old_row_seen, count_seen, indexed_at;
  std::size_t most_orphans = 0, most_counted = 0;
  const auto deadline = returned + std::chrono::seconds(600);
  while (Clock::now() < deadline &&
         (!indexed_at || Clock::now() < *indexed_at + std::chrono::seconds(1))) {
    const auto listed = bench::call(router, "list_documents", "{}");
    const auto read_at = Clock::now();
    check(listed.answer.ok, "list_documents");
    std::size_t orphans = 0, old_rows = 0;
    for (const auto& row : json::parse(listed.answer.text)) {
      const std::string rel = row["rel_path"];
      orphans += rel.starts_with("#orphan#") ? 1 : 0;
      old_rows += rel.starts_with("ny") ? 0 : 1;
    }
    if (orphans > 0) orphan_seen = read_at;
    if (old_rows > 0) old_row_seen = read_at;
    most_orphans = std::max(most_orphans, orphans);
    const auto status = bench::call(router, "get_status", "{}");
    check(status.answer.ok, "get_status");
    const auto total = json::parse(status.answer.text)["documents"]["total"].get<std::size_t>();
    if (total > NEW_FILES) count_seen = Clock::now();
    most_counted = std::max(most_counted, total);
    for (const auto& event : app->events()) {
      if (event.at > returned && event.payload["type"] == "index_done" &&
          event.payload["indexed"] == NEW_FILES) {
        indexed_at = event.at;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const auto after = [&](const std::optional<Clock::time_point>& at) {
    return at ? std::to_string(seconds(*at - returned)) + " s" : std::string("never");
  };
  std::optional<Clock::time_point> listed_at, began_at;
  std::string done_after;
  for (const auto& event : app->events()) {
    if (event.at <= changing) continue;
    const auto& p = event.payload;
    if (!listed_at && p["type"] == "scanned" && p["new"] == NEW_FILES) listed_at = event.at;
    if (!began_at && p["type"] == "index_progress" && p["total"] == NEW_FILES) began_at = event.at;
    if (p["type"] == "index_done") {
      done_after += " [" + std::to_string(seconds(event.at - returned)) + " s: indexed " +
                    p["indexed"].dump() + "]";
    }
  }
  std::printf("%zu files in the old root, the root changed after %zu; choose_root took %.0f ms\n",
              files, CHANGE_AFTER, changed.ms);
  std::printf(
      "after choose_root returned, last seen: a \"#orphan#\" row %s (most %zu), a row of "
      "the old root %s, a count above %zu %s (most %zu)\n",
      after(orphan_seen).c_str(), most_orphans, after(old_row_seen).c_str(), NEW_FILES,
      after(count_seen).c_str(), most_counted);
  std::printf("the new root: listed (scanned) %s, indexing began %s, indexed %s\n",
              after(listed_at).c_str(), after(began_at).c_str(), after(indexed_at).c_str());
  std::printf("index_done after the change:%s\n",
              done_after.empty() ? " none" : done_after.c_str());
  return 0;
}
