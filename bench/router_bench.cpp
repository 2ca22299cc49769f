// The router's own cost per command: finding the name, reading the argument object
// strictly, running an inline command and answering. Three calls: a command without
// arguments whose body does nothing (the floor of every call), the same with the state
// object a get_state of a small library answers, and `ask` with a 10 kB argument
// (a question and twenty history turns) decoded in full, its job left out. The ask
// worker itself starts a thread per question; that cost is measured apart.
//
// Then one refresh of the page over libraries of 3 000, 30 000 and 100 000 documents:
// as the page asked for it before (the snapshot, the whole document list and the folder
// tree, each run on the calling thread, which in the program is the window's), and as it
// asks now (the snapshot, the list's changes since the last answer with three documents
// changed, the tree, each run as a task): the calling thread's time, the time until the
// three replies are in, and the replies' bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/in_turns.hpp"
#include "core/index/document_list.hpp"
#include "core/index/documents.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/folder_tree.hpp"
#include "core/status/state_snapshot.hpp"
#include "shell/commands/later_commands.hpp"
#include "shell/commands/page_commands.hpp"
#include "tests/support/library.hpp"
#include "tests/support/recording_app.hpp"

namespace {

using namespace tavro;
using namespace tavro::shell;

// About 10 kB: a question and twenty earlier turns of about 500 bytes each.
std::string ask_argument() {
  nlohmann::json history = nlohmann::json::array();
  const std::string turn(480, 'x');
  for (int i = 0; i < 20; ++i) {
    history.push_back({{"role", i % 2 == 0 ? "user" : "assistant"},
                       {"content", "Tur " + std::to_string(i) + " å " + turn}});
  }
  return nlohmann::json({{"question", "Vad säger avtalet om uppsägning?"}, {"history", history}})
      .dump();
}

// A state object shaped as get_state's, for a library of a few documents.
nlohmann::ordered_json small_state() {
  return nlohmann::ordered_json::parse(R"({"root":"/home/ada/Dokument","root_available":true,
    "folders":[{"relative_path":"","included":true,"recursive":true}],"missing_folders":[],
    "status_counts":[["indexed",12],["queued",1]],"models_ready":true,"ocr":true,"vision":false,
    "vision_ready":false,"ocr_available":true,"watch_state":"active","watch_message":"",
    "busy":false,"settings":{"llama_dir":null,"models_dir":null,"device":null,"vision":false},
    "engine":{"embedding":"stopped","generation":"stopped","embedding_device":"",
    "generation_device":"","message":""},"version":"0.3.0","memory":true,"memory_count":3,
    "update_check":true})");
}

struct Bench {
  tavro::testing::TestLibrary library;
  Router router{std::make_shared<tavro::testing::RecordingApp>(), {}};
  Bench() {
    router.set_service(std::shared_ptr<Service>(std::shared_ptr<void>(), &library.service));
    register_page_commands(router);
    // An object of get_state's shape, answered as it is: the router's part alone.
    router.add({"state_object", RunMode::Inline, true,
                no_arguments([state = small_state()](const CommandContext&) -> CommandResult {
                  return state;
                })});
    // ask decoded as the router decodes it, the job left out.
    router.add({"ask_decoded", RunMode::Inline, true,
                [](const CommandContext&, const Arguments& args) -> ArgumentResult<CommandCall> {
                  auto question = args.text("question");
                  auto history = args.history("history");
                  if (!question || !history) return std::unexpected(std::string("fel"));
                  return CommandCall([n = history->size()]() -> CommandResult { return n; });
                }});
  }
};

void run(benchmark::State& state, const char* name, const std::string& args) {
  Bench bench;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bench.router.dispatch(
        name, args, CommandReply([&bytes](CommandAnswer answer) { bytes += answer.text.size(); }));
  }
  benchmark::DoNotOptimize(bytes);
}

void BM_Floor(benchmark::State& state) { run(state, "cancel_answer", "{}"); }

// The real get_state on a fresh library through the router, against calling it directly,
// in turns: the difference is what the router adds to it (reading its text back and
// writing it).
void BM_GetStateFreshRoutedAndDirect(benchmark::State& state) {
  Bench bench;
  std::size_t bytes = 0;
  std::map<std::string, double> seconds;
  bench::in_turns(state,
                  {{"routed",
                    [&] {
                      // A task now: the reply comes from its thread.
                      std::latch done(1);
                      bench.router.dispatch("get_state", "{}",
                                            CommandReply([&bytes, &done](CommandAnswer answer) {
                                              bytes += answer.text.size();
                                              done.count_down();
                                            }));
                      done.wait();
                    }},
                   {"direct", [&] { benchmark::DoNotOptimize(get_state(bench.library.service)); }}},
                  false, seconds);
  benchmark::DoNotOptimize(bytes);
}
void BM_GetStateSmall(benchmark::State& state) { run(state, "state_object", "{}"); }
// The ask argument as the router decodes it, against the same bytes through nlohmann's
// ordinary parse (which keeps a repeated member silently instead of refusing it), in
// turns.
void BM_Ask10kBDecodedAndPlainParse(benchmark::State& state) {
  Bench bench;
  const std::string args = ask_argument();
  std::size_t bytes = 0;
  std::map<std::string, double> seconds;
  bench::in_turns(state,
                  {{"decoded",
                    [&] {
                      bench.router.dispatch("ask_decoded", args,
                                            CommandReply([&bytes](CommandAnswer answer) {
                                              bytes += answer.text.size();
                                            }));
                    }},
                   {"plain parse", [&] { benchmark::DoNotOptimize(nlohmann::json::parse(args)); }}},
                  false, seconds);
  benchmark::DoNotOptimize(bytes);
}

// The real ask: decode, start the worker thread, answer null. The job does nothing.
void BM_Ask10kBWithWorker(benchmark::State& state) {
  Bench bench;
  std::atomic<int> done{0};
  LaterCommands later;
  later.ask = [&done](std::shared_ptr<AppHandle>, std::shared_ptr<Service>, std::string,
                      std::vector<HistoryTurn>) { ++done; };
  add_later_commands(bench.router, later);
  const std::string args = ask_argument();
  int started = 0;
  for (auto _ : state) {
    bench.router.dispatch("ask", args, CommandReply([](CommandAnswer) {}));
    ++started;
  }
  while (done.load() < started) std::this_thread::yield();
}

// A library of `documents` rows as a scan and indexing leave them (one in ten orphaned,
// the rest over the statuses, a chunk for each indexed one) under a root of 40 folders.
void fill_library(tavro::testing::TestLibrary& library, std::int64_t documents) {
  const auto root = library.data / "rot";
  for (int f = 0; f < 40; ++f) std::filesystem::create_directories(root / ("mapp" + std::to_string(f)));
  if (!set_root_folder(library.service, root)) std::abort();
  Store store = library.open();
  const std::string sql =
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(documents - 1) +
      ") INSERT INTO documents(source_id, rel_path, title, media_type, size, mtime, hash, status) "
      "SELECT 1, 'mapp' || (i % 40) || '/dokument' || i || '.txt', 'Dokument nummer ' || i, "
      "'text/plain', 1000, 1, printf('%064d', i), CASE i % 10 WHEN 5 THEN 'queued' WHEN 6 THEN "
      "'error' WHEN 7 THEN 'unsupported' WHEN 9 THEN 'orphan' ELSE 'indexed' END FROM n;"
      "INSERT INTO chunks(document_id, ordinal, text) SELECT id, 0, 'Ett stycke ur ' || title "
      "FROM documents WHERE status = 'indexed'; COMMIT;";
  if (!store.db().execute_batch(sql)) std::abort();
}

// Three documents change between two refreshes, as a scan's progress changes them.
void change_three(tavro::testing::TestLibrary& library, std::int64_t round) {
  Store store = library.open();
  for (std::int64_t k = 0; k < 3; ++k) {
    if (!store.db().execute("UPDATE documents SET status = CASE status WHEN 'queued' THEN "
                            "'indexed' ELSE 'queued' END WHERE id = ?1",
                            1 + (round * 3 + k) * 7 % 1000)) {
      std::abort();
    }
  }
}

// Before: the three commands' bodies on the calling thread, the whole list each time.
void BM_RefreshWholeOnCallingThread(benchmark::State& state) {
  tavro::testing::TestLibrary library;
  fill_library(library, state.range(0));
  std::size_t bytes = 0;
  double calling_seconds = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change_three(library, round++);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto snapshot = get_state(library.service);
    Store store = library.open();
    auto rows = list_document_rows(store);
    auto tree = load_folder_tree(library.service);
    if (!snapshot || !rows || !tree) std::abort();
    bytes += snapshot->size() + document_list_json(*rows).dump().size() +
             folder_tree_json(*tree).dump().size();
    calling_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(bytes) / n;
  state.counters["calling_thread_ms"] = calling_seconds * 1e3 / n;
}

// Now: the three commands dispatched as the page sends them, the list by its changes.
void BM_RefreshChangesAsTasks(benchmark::State& state) {
  Bench bench;
  fill_library(bench.library, state.range(0));
  add_later_commands(bench.router, wired_later_commands());
  std::atomic<std::int64_t> mark{-1};
  std::atomic<std::size_t> bytes{0};
  const auto ask = [&](const char* name, std::string args, std::latch& done) {
    bench.router.dispatch(name, args, CommandReply([&, name](CommandAnswer answer) {
                            bytes += answer.text.size();
                            if (std::string_view(name) == "list_document_changes") {
                              mark = nlohmann::json::parse(answer.text)["mark"].get<std::int64_t>();
                            }
                            done.count_down();
                          }));
  };
  // The first answer is the whole list; every timed one is a refresh after it.
  {
    std::latch first(1);
    ask("list_document_changes", R"({"since":-1})", first);
    first.wait();
  }
  bytes = 0;
  double calling_seconds = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change_three(bench.library, round++);
    state.ResumeTiming();
    std::latch done(3);
    const auto t0 = std::chrono::steady_clock::now();
    ask("get_state", "{}", done);
    ask("list_document_changes", "{\"since\":" + std::to_string(mark.load()) + "}", done);
    ask("folder_tree", "{}", done);
    calling_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done.wait();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(bytes.load()) / n;
  state.counters["calling_thread_ms"] = calling_seconds * 1e3 / n;
}

BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetStateSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetStateFreshRoutedAndDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ask10kBDecodedAndPlainParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ask10kBWithWorker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshWholeOnCallingThread)
    ->Arg(3'000)->Arg(30'000)->Arg(100'000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshChangesAsTasks)
    ->Arg(3'000)->Arg(30'000)->Arg(100'000)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
