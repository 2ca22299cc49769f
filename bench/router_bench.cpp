// The router's own cost per command: finding the name, reading the argument object
// strictly, running an inline command and answering. Three calls: a command without
// arguments whose body does nothing (the floor of every call), the same with the state
// object a get_state of a small library answers, and `ask` with a 10 kB argument
// (a question and twenty history turns) decoded in full, its job left out. The ask
// worker itself starts a thread per question; that cost is measured apart.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/in_turns.hpp"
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
                      bench.router.dispatch("get_state", "{}",
                                            CommandReply([&bytes](CommandAnswer answer) {
                                              bytes += answer.text.size();
                                            }));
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

BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetStateSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetStateFreshRoutedAndDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ask10kBDecodedAndPlainParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ask10kBWithWorker)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
