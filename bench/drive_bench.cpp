// Drives unplugged under the library, on real mounts in a mount namespace of the
// program's own (tmpfs file systems stand for the drives; where no namespace can be
// made, it says so and ends). Against the stand-in model server, which counts the
// embedding inputs it is sent. Printed per scenario:
//
// - a root on its own drive unplugged during the first scan (after TAVRO_BENCH_CUT_AT
//   documents, 3 300 by default, of TAVRO_BENCH_FILES, 20 000): the rows listed while it
//   is away, and the embedding inputs of the rescan once it is back;
// - the same during a rescan of TAVRO_BENCH_FILES / 2 files touched (same content, new
//   time), unplugged 0.5 s in: the same two figures (a rescan with the drive left in
//   place embeds nothing);
// - a drive inside a watched root ("projekt/usb", 100 files) unplugged: the time until
//   its documents show "unavailable" with no rescan asked for (given up after 30 s);
// - a new file written on it once it is plugged in again: the time until it is indexed,
//   watched throughout, and with watching restarted while it was away (given up after
//   30 s).
//
// A drive's files go with the tmpfs when it is unmounted: plugging it in writes them
// back with the same content and times, as a stick would bring them.
//
//   build/bench/drive_bench   (TAVRO_BENCH_FILES, TAVRO_BENCH_CUT_AT)
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/index/documents.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/client.hpp"
#include "core/runtime/server.hpp"
#include "core/service/embedding_profiles.hpp"
#include "core/watch/watching.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t MTIME = 1'700'000'000;
constexpr std::int64_t TOUCHED = 1'700'000'100;

int from_environment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "drive_bench: %s\n", what.c_str());
  std::exit(1);
}

// Small text files in `top` itself (included without a rule), each with its own content,
// all with time `mtime`.
void fill(const fs::path& top, int files, std::int64_t mtime) {
  for (int i = 0; i < files; ++i) {
    const fs::path file = top / ("dok" + std::to_string(i) + ".txt");
    std::ofstream(file) << "Anteckning " << i << " om leveransen, fakturan och mötet.\n";
    const timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) fail("utimensat: " + file.string());
  }
}

void mount_drive(const fs::path& point) {
  if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=256m") != 0) {
    fail(std::string("tmpfs cannot be mounted: ") + std::strerror(errno));
  }
}

void unmount_drive(const fs::path& point) {
  if (::umount2(point.c_str(), MNT_DETACH) != 0) fail(std::string("umount: ") + std::strerror(errno));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits for `done`, up to 30 s; the seconds it took, or none.
std::optional<double> time_until(const std::function<bool()>& done) {
  const auto start = Clock::now();
  while (!done()) {
    if (Clock::now() - start > 30s) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return seconds_since(start);
}

std::string seconds_text(std::optional<double> seconds) {
  if (!seconds) return "not within 30 s";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", *seconds);
  return text;
}

// Passes `index_progress` to a callback; every other event is dropped.
class ProgressApp : public platform::webview::AppHandle {
 public:
  explicit ProgressApp(std::function<void(std::uint64_t)> on_done)
      : on_done_(std::move(on_done)) {}
  std::expected<void, platform::webview::EmitError> emit(std::string_view,
                                                         std::string payload) override {
    const auto event = nlohmann::json::parse(payload, nullptr, false);
    if (event.is_object() && event.value("type", "") == "index_progress") {
      on_done_(event.value("done", std::uint64_t{0}));
    }
    return {};
  }
  void request_exit(int) override {}

 private:
  std::function<void(std::uint64_t)> on_done_;
};

class NullApp : public platform::webview::AppHandle {
 public:
  std::expected<void, platform::webview::EmitError> emit(std::string_view,
                                                         std::string) override {
    return {};
  }
  void request_exit(int) override {}
};

struct Server {
  testing::StandinServer standin;
  std::optional<ServerProcess> process;

  std::shared_ptr<EmbeddingClient> client() const {
    return std::make_shared<ServerEmbeddingClient>(process->port(), process->api_key(),
                                                   default_embedding_profile());
  }
  // Every embedding input sent so far.
  std::size_t inputs() const {
    std::size_t count = 0;
    for (const auto& request : standin.requests_to("/v1/embeddings")) {
      count += nlohmann::json::parse(request["body"].get<std::string>())["input"].size();
    }
    return count;
  }
};

// One library with its root at data/rot.
struct Library {
  explicit Library(const Server& server) {
    engine->set_embedding_client(server.client());
    fs::create_directories(root());
  }
  fs::path root() const { return data / "rot"; }
  void choose_root() {
    if (!set_root_folder(*service, root())) fail("set_root_folder");
  }
  ServiceResult<void> scan(const EventSink& sink = EventSink()) {
    for (;;) {
      auto outcome = scan_and_index(*service, sink);
      if (outcome || !std::holds_alternative<ServiceError::Busy>(outcome.error().value)) {
        return outcome;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  void scan_or_fail(const EventSink& sink = EventSink()) {
    if (auto outcome = scan(sink); !outcome) fail("scan: " + outcome.error().text());
  }
  // Rows listed, and of them those with `availability` "unavailable".
  std::pair<std::size_t, std::size_t> listed() {
    auto store = open_store(*service);
    if (!store) fail("open_store");
    const auto rows = list_document_rows(*store);
    if (!rows) fail("list_document_rows");
    std::size_t unavailable = 0;
    for (const auto& row : *rows) unavailable += row.availability == "unavailable" ? 1 : 0;
    return {rows->size(), unavailable};
  }
  std::optional<std::string> row(std::string_view rel_path) {
    auto store = open_store(*service);
    if (!store) return std::nullopt;
    const auto rows = list_document_rows(*store);
    if (!rows) return std::nullopt;
    for (const auto& r : *rows) {
      if (r.rel_path == rel_path) return r.status + " " + r.availability;
    }
    return std::nullopt;
  }

  testing::TempDir data;
  std::shared_ptr<testing::FakeEngine> engine = std::make_shared<testing::FakeEngine>();
  std::shared_ptr<Service> service =
      std::make_shared<Service>(data / "library.sqlite", engine, 0ms);
};

// After a scan cut by the root's drive going: the rows listed while it is away, then the
// drive plugged in again with its `files` (time `mtime`), and the embedding inputs of the
// rescan that finds it back.
void report_away_and_back(const Server& server, Library& library, int files, std::int64_t mtime,
                          const std::string& what) {
  const auto [rows, unavailable] = library.listed();
  const std::size_t before = server.inputs();
  mount_drive(library.root());
  fill(library.root(), files, mtime);
  library.scan_or_fail();
  std::printf("%s: %zu rows listed while away (%zu unavailable); %zu embedding inputs once back\n",
              what.c_str(), rows, unavailable, server.inputs() - before);
  unmount_drive(library.root());
}

// The root's own drive unplugged during the first scan, after `cut_at` documents.
void first_scan_cut(const Server& server, int files, int cut_at) {
  Library library(server);
  mount_drive(library.root());
  fill(library.root(), files, MTIME);
  library.choose_root();
  std::atomic<bool> unplugged = false;
  const auto app = std::make_shared<ProgressApp>([&](std::uint64_t done) {
    if (done >= static_cast<std::uint64_t>(cut_at) && !unplugged.exchange(true)) {
      unmount_drive(library.root());
    }
  });
  if (auto outcome = library.scan(EventSink(app)); !outcome) {
    std::printf("the cut scan ended with: %s\n", outcome.error().text().c_str());
  }
  report_away_and_back(server, library, files, MTIME,
                       "first scan of " + std::to_string(files) +
                           " files, the root's drive unplugged after " + std::to_string(cut_at));
}

// The root's own drive unplugged 0.5 s into a rescan of touched, unchanged files.
void rescan_cut(const Server& server, int files) {
  Library library(server);
  mount_drive(library.root());
  fill(library.root(), files, MTIME);
  library.choose_root();
  library.scan_or_fail();
  fill(library.root(), files, TOUCHED);

  std::thread unplug([&] {
    std::this_thread::sleep_for(500ms);
    unmount_drive(library.root());
  });
  if (auto outcome = library.scan(); !outcome) {
    std::printf("the cut rescan ended with: %s\n", outcome.error().text().c_str());
  }
  unplug.join();
  report_away_and_back(server, library, files, TOUCHED,
                       "rescan of " + std::to_string(files) +
                           " touched files, the root's drive unplugged 0.5 s in");
}

// A drive inside a watched root: noticed when unplugged, and a new file on it read once
// it is back, watched throughout and with watching restarted while it was away.
void drive_inside(const Server& server) {
  Library library(server);
  const fs::path usb = library.root() / "projekt" / "usb";
  fs::create_directories(usb);
  std::ofstream(library.root() / "projekt" / "plan.txt") << "Planen för våren.\n";
  mount_drive(usb);
  fill(usb, 100, MTIME);
  library.choose_root();
  if (!include_folder(*library.service, "projekt", true)) fail("include_folder");
  library.scan_or_fail();
  const auto app = std::make_shared<NullApp>();
  restart_watch(app, library.service);

  const auto usb_rows_away = [&] {
    return library.row("projekt/usb/dok0.txt") == "indexed unavailable" &&
           library.row("projekt/usb/dok99.txt") == "indexed unavailable";
  };
  if (::umount2(usb.c_str(), 0) != 0) fail(std::string("umount: ") + std::strerror(errno));
  const auto noticed = time_until(usb_rows_away);
  std::printf("a drive inside the watched root unplugged: \"unavailable\" after %s\n",
              seconds_text(noticed).c_str());

  // Away for the library before it comes back, as after the periodic rescan in the end.
  if (!noticed) library.scan_or_fail();
  int n = 0;
  for (const bool restarted : {false, true}) {
    if (restarted) {
      if (::umount2(usb.c_str(), 0) != 0) fail(std::string("umount: ") + std::strerror(errno));
      library.scan_or_fail();
      restart_watch(app, library.service);
    }
    mount_drive(usb);
    fill(usb, 100, MTIME);
    const std::string name = "protokoll" + std::to_string(++n) + ".txt";
    std::ofstream(usb / name) << "Nytt protokoll nummer " << n << " från mötet.\n";
    const auto indexed =
        time_until([&] { return library.row("projekt/usb/" + name) == "indexed available"; });
    std::printf("a new file on it once it is back, %s: indexed after %s\n",
                restarted ? "watching restarted while it was away" : "watched throughout",
                seconds_text(indexed).c_str());
  }
  stop_watch(*library.service);
  ::umount2(usb.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace tavro

int main() {
  if (const auto refused = tavro::testing::enter_private_mount_namespace()) {
    std::printf("drive_bench: no mount namespace here (%s); nothing measured\n",
                refused->c_str());
    return 0;
  }
  const int files = tavro::from_environment("TAVRO_BENCH_FILES", 20'000);
  const int cut_at = tavro::from_environment("TAVRO_BENCH_CUT_AT", 3'300);
  tavro::Server server;
  auto process = tavro::start_server(server.standin.params(false), false);
  if (!process) tavro::fail("the stand-in did not start: " + process.error().text());
  server.process.emplace(std::move(*process));

  tavro::first_scan_cut(server, files, cut_at);
  tavro::rescan_cut(server, files / 2);
  tavro::drive_inside(server);
  return 0;
}
