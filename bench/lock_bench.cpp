// The library's write lock during the large changes: five operations on a library of
// 100 000 indexed documents (a scan in which all of them vanish, a folder rule that
// excludes all of them followed by a scan, a root change, clearing the index, and the
// root going away and back: the folder holding it renamed away, a scan, renamed back, a
// scan, with each document's file on disk), each run through the core's own entry points
// (the page's commands through the real command router, the scan job, the ask
// orchestration against the stand-in model server), while
//   - a probe on a connection of its own takes the write lock every 10 ms
//     (BEGIN IMMEDIATE; COMMIT, looking again every millisecond while it waits) and
//     records its longest wait: the longest the operation held the lock at a time;
//   - a folder rule is added or removed through the router every 0.5 s (its reply time
//     and any error);
//   - a question is asked every 2 s (its outcome: answered, Busy, the clearing text, or
//     another error).
// Prints one line per operation. Target: each holds the lock at most 0.5 s at a time
// (the root going away and back at most 0.25 s), rules answer within 1 s, and nothing
// fails but with Busy. TAVRO_LOCK_DOCUMENTS sets the number of documents (100 000 when
// unset), TAVRO_LOCK_LOAD a number of threads kept busy beside each change (none when
// unset); an argument runs only the operations whose name holds it. See
// bench/README.md.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/router_call.hpp"
#include "core/ask/ask.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/client.hpp"
#include "core/runtime/server.hpp"
#include "core/store/store.hpp"
#include "shell/commands/page_commands.hpp"
#include "shell/commands/router.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "lock_bench: %s failed\n", what);
  std::exit(1);
}

std::size_t document_count() {
  const char* text = std::getenv("TAVRO_LOCK_DOCUMENTS");
  return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 100000;
}

// TAVRO_LOCK_LOAD: the number of threads kept busy beside each change (0 when unset), for
// the changes beside busy cores.
std::size_t load_threads() {
  const char* text = std::getenv("TAVRO_LOCK_LOAD");
  return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 0;
}

// Threads that keep a core each busy while the object lives.
class BusyCores {
 public:
  explicit BusyCores(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  ~BusyCores() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Words for the chunks, so the full-text index has entries to delete.
const char* const WORDS[] = {"avtal",   "hyra", "faktura",  "möte",   "budget",    "plan",
                             "rapport", "lön",  "kontrakt", "bilaga", "protokoll", "beslut",
                             "projekt", "kund", "leverans", "pris",   "villkor",   "uppsägning"};

// What a document's file holds when the library has its files on disk: the size and
// time its row records, so a scan finds it unchanged.
constexpr std::string_view FILE_TEXT =
    "avtal hyra faktura möte budget plan rapport lön kontrakt bilaga protokoll beslut "
    "projekt";
constexpr std::int64_t FILE_MTIME_MS = 1;

// Writes the file of a document at `rel_path` below the root, as its row records it.
void write_file(const std::filesystem::path& root, const std::string& rel_path) {
  const std::filesystem::path path = root / rel_path;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "file");
  check(std::fwrite(FILE_TEXT.data(), 1, FILE_TEXT.size(), file) == FILE_TEXT.size(), "write");
  check(std::fclose(file) == 0, "close");
  const timespec times[2] = {{0, UTIME_OMIT}, {0, FILE_MTIME_MS * 1'000'000}};
  check(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "file time");
}

// A library of `documents` indexed documents under `rel_folder` of the root, two chunks
// each, and 500 stored answers citing eight chunks each, written straight through the
// schema in one transaction; with `with_files`, each document's file too.
void build_library(const Service& service, const std::filesystem::path& root,
                   const std::string& rel_folder, std::size_t documents, bool with_files) {
  auto store = open_store(service);
  check(store.has_value(), "open_store");
  Database& db = store->db();
  check(db.execute_batch("BEGIN").has_value(), "begin");
  check(db.execute("INSERT INTO sources(id, root_path, last_scan) VALUES (1, ?1, 1)", root.native())
            .has_value(),
        "source");
  check(db.execute("INSERT INTO source_folders(source_id, relative_path, included, recursive) "
                   "VALUES (1, 'A', 1, 1)")
            .has_value(),
        "rule");
  auto document = db.prepare(
      "INSERT INTO documents(id, source_id, rel_path, title, media_type, size, mtime, hash, "
      "status) VALUES (?1, 1, ?2, ?3, 'text/plain', ?5, ?6, ?4, 'indexed')");
  auto chunk = db.prepare(
      "INSERT INTO chunks(id, document_id, ordinal, text, token_count) VALUES (?1, ?2, ?3, ?4, "
      "20)");
  check(document.has_value() && chunk.has_value(), "prepare");
  std::uint64_t seed = 7;
  for (std::size_t d = 1; d <= documents; ++d) {
    const std::string name = "f" + std::to_string(d);
    const std::string folder = rel_folder + "/d" + std::to_string(d / 1000);
    const std::string rel_path = folder + "/" + name + ".txt";
    if (with_files) {
      if (d == 1 || d % 1000 == 0) std::filesystem::create_directories(root / folder);
      write_file(root, rel_path);
    }
    document->reset();
    document->bind_all(static_cast<std::int64_t>(d), rel_path, name, "h" + std::to_string(d),
                       static_cast<std::int64_t>(FILE_TEXT.size()), FILE_MTIME_MS);
    check(document->run().has_value(), "document");
    for (int c = 0; c < 2; ++c) {
      std::string text;
      for (int w = 0; w < 40; ++w) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        text += WORDS[(seed >> 33) % std::size(WORDS)];
        text += ' ';
      }
      chunk->reset();
      chunk->bind_all(static_cast<std::int64_t>(d * 2 + c), static_cast<std::int64_t>(d), c, text);
      check(chunk->run().has_value(), "chunk");
    }
  }
  check(db.execute("INSERT INTO conversations(id, title) VALUES (1, 'Samtal')").has_value(),
        "conversation");
  check(db.execute("INSERT INTO settings(key, value) VALUES ('current_conversation', '1')")
            .has_value(),
        "current conversation");
  for (std::int64_t m = 1; m <= 500; ++m) {
    check(db.execute("INSERT INTO messages(id, conversation_id, role, text) VALUES (?1, 1, "
                     "'assistant', 'svar')",
                     m)
              .has_value(),
          "message");
    for (std::int64_t s = 0; s < 8; ++s) {
      const std::int64_t cited = ((m * 8 + s) * 97) % static_cast<std::int64_t>(documents) + 1;
      check(db.execute("INSERT INTO message_sources(message_id, chunk_id, document_hash, label) "
                       "VALUES (?1, ?2, 'h', ?3)",
                       m, cited * 2, "S" + std::to_string(s + 1))
                .has_value(),
            "source");
    }
  }
  check(db.execute_batch("COMMIT").has_value(), "commit");
}

// The probe: takes the write lock every 10 ms on its own connection and keeps its
// longest wait. Its own busy handler looks every millisecond, whatever the core's does.
class LockProbe {
 public:
  explicit LockProbe(const std::filesystem::path& db_path) {
    check(sqlite3_open(db_path.c_str(), &db_) == SQLITE_OK, "probe open");
    sqlite3_busy_handler(
        db_,
        [](void*, int) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return 1;
        },
        nullptr);
    sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  ~LockProbe() {
    stop_ = true;
    thread_.join();
    sqlite3_close(db_);
  }
  double longest_ms() const { return longest_ms_.load(); }
  // The longest wait since the last mark (or the start), and a new mark.
  double mark() { return since_mark_ms_.exchange(0); }
  int failures() const { return failures_.load(); }

 private:
  void run() {
    while (!stop_) {
      const auto start = Clock::now();
      const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      const double waited = ms_since(start);
      if (rc == SQLITE_OK) {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      } else {
        ++failures_;
      }
      if (waited > longest_ms_.load()) longest_ms_ = waited;
      if (waited > since_mark_ms_.load()) since_mark_ms_ = waited;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  sqlite3* db_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_ms_{0};
  std::atomic<double> since_mark_ms_{0};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

using bench::call;
using bench::Replied;

// What the rules and the questions sent beside an operation met.
struct Beside {
  std::mutex mutex;
  double slowest_rule_ms = 0;
  int rules = 0;
  std::vector<std::string> rule_errors;
  double slowest_question_ms = 0;
  int answered = 0, busy = 0, clearing = 0;
  std::vector<std::string> question_errors;
};

// Sends rules every 0.5 s and questions every 2 s until `done`.
void send_beside(const shell::Router& router, Service& service, const std::atomic<bool>& done,
                 Beside& beside) {
  std::thread questions([&] {
    while (!done) {
      const auto start = Clock::now();
      auto outcome = ask_question(service, {"Vad står det om avtal och hyra?", {}}, EventSink{});
      const double took = ms_since(start);
      std::lock_guard lock(beside.mutex);
      beside.slowest_question_ms = std::max(beside.slowest_question_ms, took);
      if (outcome) {
        ++beside.answered;
      } else if (std::holds_alternative<ServiceError::Busy>(outcome.error().value)) {
        ++beside.busy;
      } else if (outcome.error().text() == CLEARING_INDEX_TEXT) {
        ++beside.clearing;
      } else {
        beside.question_errors.push_back(outcome.error().text());
      }
      for (int i = 0; i < 200 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (int n = 0; !done; ++n) {
    const std::string rel = "Z/" + std::to_string(n / 2);
    const Replied replied =
        n % 2 == 0 ? call(router, "add_folder", R"({"rel":")" + rel + R"(","recursive":true})")
                   : call(router, "remove_folder", R"({"rel":")" + rel + R"("})");
    {
      std::lock_guard lock(beside.mutex);
      ++beside.rules;
      beside.slowest_rule_ms = std::max(beside.slowest_rule_ms, replied.ms);
      if (!replied.answer.ok) beside.rule_errors.push_back(replied.answer.text);
    }
    for (int i = 0; i < 50 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  questions.join();
}

struct Servers {
  testing::StandinServer standin;
  std::optional<ServerProcess> embedding;
  std::optional<ServerProcess> chat;
};

// The program's argument: only the operations whose name holds it run (all when empty).
std::string_view chosen_operations;

// An operation: it may mark the probe to tell the holds of its steps apart.
using Operation = std::function<std::string(shell::Router&, Service&,
                                            const std::filesystem::path& root, LockProbe&)>;

// With `with_files`, each document's file is written below the root (the library's
// folder, "data", lies beside the folder holding the root, not inside it).
void run_case(const char* name, Servers& servers, std::size_t documents, const Operation& operation,
              bool with_files = false) {
  if (std::string_view(name).find(chosen_operations) == std::string_view::npos) return;
  testing::TempDir dir;
  const std::filesystem::path root = dir.path() / "disk" / "rot";
  std::filesystem::create_directories(root / "A" / "B");
  std::filesystem::create_directories(dir.path() / "data");
  auto engine = std::make_shared<testing::FakeEngine>();
  engine->set_embedding_client(std::make_shared<ServerEmbeddingClient>(
      servers.embedding->port(), servers.embedding->api_key(), default_embedding_profile()));
  engine->set_chat_client(
      std::make_shared<ServerChatClient>(servers.chat->port(), servers.chat->api_key()));
  auto service = std::make_shared<Service>(dir.path() / "data" / "library.sqlite", engine,
                                           std::chrono::milliseconds(0));
  build_library(*service, root, "A/B", documents, with_files);
  shell::Router router(std::make_shared<testing::RecordingApp>(), shell::CommandSeams{});
  shell::register_page_commands(router);
  router.set_service(service);
  // One question before, so the library's first embedding profile and cache are in, and
  // one more for what a question costs with nothing beside it.
  (void)ask_question(*service, {"Vad står det om avtal?", {}}, EventSink{});
  const auto idle_start = Clock::now();
  (void)ask_question(*service, {"Vad står det om avtal och hyra?", {}}, EventSink{});
  const double idle_question_ms = ms_since(idle_start);

  Beside beside;
  std::atomic<bool> done{false};
  std::string outcome;
  double took = 0, longest = 0;
  int probe_failures = 0;
  {
    const BusyCores load(load_threads());
    LockProbe probe(service->db_path);
    std::thread sender([&] { send_beside(router, *service, done, beside); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    outcome = operation(router, *service, root, probe);
    took = ms_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done = true;
    sender.join();
    longest = probe.longest_ms();
    probe_failures = probe.failures();
  }
  std::lock_guard lock(beside.mutex);
  std::printf(
      "%-34s %9.0f ms  lock held up to %7.1f ms%s  rules %3d, slowest %7.1f ms, errors %zu  "
      "questions %d answered, %d Busy, %d clearing, errors %zu, slowest %7.1f ms (alone "
      "%.0f ms)  [%s]\n",
      name, took, longest, probe_failures > 0 ? " (probe failed)" : "", beside.rules,
      beside.slowest_rule_ms, beside.rule_errors.size(), beside.answered, beside.busy,
      beside.clearing, beside.question_errors.size(), beside.slowest_question_ms, idle_question_ms,
      outcome.c_str());
  for (const auto& error : beside.rule_errors) std::printf("    rule: %s\n", error.c_str());
  for (const auto& error : beside.question_errors) std::printf("    question: %s\n", error.c_str());
  std::fflush(stdout);
}

std::string scan_text(ServiceResult<void> outcome) {
  return outcome ? "scan ok" : "scan: " + outcome.error().text();
}

std::string reply_text(const Replied& replied) {
  return (replied.answer.ok ? "ok " : "error ") + replied.answer.text;
}

// The documents of the library whose availability is `availability`.
std::string count_text(const Service& service, std::string_view availability) {
  auto store = open_store(service);
  check(store.has_value(), "open_store");
  auto count = store->db().query_int64("SELECT COUNT(*) FROM documents WHERE availability = ?1",
                                       availability);
  check(count.has_value(), "count");
  return std::to_string(*count) + " " + std::string(availability);
}

// The root's folder renamed away and a scan (every row unavailable), then renamed back
// and a scan (every row available again); the longest hold of each scan.
std::string root_away_and_back(Service& service, const std::filesystem::path& root,
                               LockProbe& probe) {
  const std::filesystem::path holder = root.parent_path();
  const std::filesystem::path away = holder.parent_path() / "bort";
  std::error_code renamed;
  (void)probe.mark();
  std::filesystem::rename(holder, away, renamed);
  check(!renamed, "rename away");
  std::string text = "away: " + scan_text(scan_and_index(service, EventSink{}));
  text += ", " + count_text(service, "unavailable");
  char held[64];
  std::snprintf(held, sizeof held, ", held up to %.1f ms", probe.mark());
  text += held;
  std::filesystem::rename(away, holder, renamed);
  check(!renamed, "rename back");
  text += "; back: " + scan_text(scan_and_index(service, EventSink{}));
  text += ", " + count_text(service, "available");
  std::snprintf(held, sizeof held, ", held up to %.1f ms", probe.mark());
  return text + held;
}

}  // namespace
}  // namespace tavro

int main(int argc, char** argv) {
  using namespace tavro;
  if (argc > 1) chosen_operations = argv[1];
  Servers servers;
  auto embedding = start_server(servers.standin.params(false), false);
  check(embedding.has_value(), "embedding server");
  servers.embedding.emplace(std::move(*embedding));
  auto chat = start_server(servers.standin.params(true), false);
  check(chat.has_value(), "chat server");
  servers.chat.emplace(std::move(*chat));
  const std::size_t documents = document_count();
  std::printf("%zu documents, two chunks each, 4 000 cited passages, %zu busy threads beside\n",
              documents, load_threads());

  run_case("every document vanishes, a scan", servers, documents,
           [](shell::Router&, Service& service, const std::filesystem::path& root, LockProbe&) {
             std::filesystem::remove_all(root / "A" / "B");
             return scan_text(scan_and_index(service, EventSink{}));
           });
  run_case("a rule excludes every one, a scan", servers, documents,
           [](shell::Router& router, Service& service, const std::filesystem::path&, LockProbe&) {
             const Replied rule = call(router, "exclude_folder", R"({"rel":"A/B"})");
             return reply_text(rule) + ", " + scan_text(scan_and_index(service, EventSink{}));
           });
  run_case("a root change", servers, documents,
           [](shell::Router& router, Service&, const std::filesystem::path& root, LockProbe&) {
             std::filesystem::create_directories(root.parent_path() / "ny");
             const nlohmann::json args{{"path", (root.parent_path() / "ny").string()}};
             return reply_text(call(router, "choose_root", args.dump()));
           });
  run_case("clear_index", servers, documents,
           [](shell::Router& router, Service&, const std::filesystem::path&, LockProbe&) {
             // Refused while a question is answered, as the page's would be: sent again.
             Replied replied;
             for (int i = 0; i < 600; ++i) {
               replied = call(router, "clear_index", "{}");
               if (replied.answer.ok || replied.answer.text != "en likadan operation pågår redan") {
                 break;
               }
               std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
             return reply_text(replied);
           });
  run_case(
      "the root going away and back", servers, documents,
      [](shell::Router&, Service& service, const std::filesystem::path& root, LockProbe& probe) {
        return root_away_and_back(service, root, probe);
      },
      /*with_files=*/true);
  return 0;
}
