// One question end to end on a generated library of 100 000 chunks (1024-dimension
// vectors), with the stand-in model server for the embeddings and the answer. For the
// first question after the cache was emptied (it loads the cache) and for the second,
// five times each (medians):
//
// - retrieval: from the call to the moment the answering model is asked (embedding
//   server check, cache, memory recall, the question's embedding, search, prompt);
// - first token: from the call to the first `token` event;
// - payload: from the call to the returned payload (the exchange, statistics and turn
//   vector stored).
//
// Beside them, in the same run, the retrieval benchmark's floors: the cache load's
// preallocated read and the fused search (question embedded by the stand-in), on a
// long-lived connection and on a new one as each ask opens. Targets:
// second retrieval under 30 ms; first retrieval under 1.5 × the preallocated read plus
// the second retrieval.
//
//   build/bench/ask_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "bench/generated_library.hpp"
#include "core/ask/ask.hpp"
#include "core/runtime/server.hpp"
#include "core/search/search.hpp"
#include "core/search/vector_cache.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using Clock = std::chrono::steady_clock;
using bench::check;

constexpr std::size_t CHUNKS = 100'000;
constexpr int ROUNDS = 5;

// Stamps the first answer request of each question, then forwards it.
class TimedChat : public ChatClient {
 public:
  explicit TimedChat(std::shared_ptr<ChatClient> inner) : inner_(std::move(inner)) {}
  mutable std::optional<Clock::time_point> first_call;

  std::expected<ChatReply, RuntimeError> chat_stream(const std::vector<ChatMessage>& messages,
                                                     const SamplingParams& params,
                                                     const TokenCallback& on_token) const override {
    stamp();
    return inner_->chat_stream(messages, params, on_token);
  }
  std::expected<ChatReply, RuntimeError> chat_stream_until(
      const std::vector<ChatMessage>& messages, const SamplingParams& params,
      const TokenCallback& on_token, const StopCondition& stop) const override {
    stamp();
    return inner_->chat_stream_until(messages, params, on_token, stop);
  }
  std::expected<std::string, RuntimeError> describe_image(ByteSpan bytes,
                                                          std::string_view media_type,
                                                          std::string_view prompt) const override {
    return inner_->describe_image(bytes, media_type, prompt);
  }

 private:
  void stamp() const {
    if (!first_call) first_call = Clock::now();
  }
  std::shared_ptr<ChatClient> inner_;
};

// Stamps the first `token` event of each question.
class TimedApp : public AppHandle {
 public:
  std::optional<Clock::time_point> first_token;
  std::expected<void, platform::webview::EmitError> emit(std::string_view,
                                                         std::string payload_json) override {
    if (!first_token && payload_json.starts_with(R"({"type":"token")")) first_token = Clock::now();
    return {};
  }
  void request_exit(int) override {}
};

struct Timing {
  double retrieval_ms = 0;
  double first_token_ms = 0;
  double payload_ms = 0;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace tavro

int main() {
  using namespace tavro;
  testing::StandinServer standin;
  auto embedding_server = start_server(standin.params(false), false);
  check(embedding_server.has_value(), "embedding server");
  auto chat_server = start_server(standin.params(true), false);
  check(chat_server.has_value(), "chat server");

  auto engine = std::make_shared<testing::FakeEngine>();
  engine->set_embedding_client(std::make_shared<ServerEmbeddingClient>(
      embedding_server->port(), embedding_server->api_key(), default_embedding_profile()));
  auto chat = std::make_shared<TimedChat>(
      std::make_shared<ServerChatClient>(chat_server->port(), chat_server->api_key()));
  engine->set_chat_client(chat);

  testing::TempDir data;
  Service service(data.path() / "library.sqlite", engine, std::chrono::milliseconds(0));
  auto store = open_store(service);
  check(store.has_value(), "open_store");
  EmbeddingProfile profile = default_embedding_profile();
  check(profile.dimensions == bench::DIMS, "profile dimensions");
  bench::Random random{42};
  const std::int64_t profile_id = bench::generate_library(*store, profile, random, CHUNKS);

  // The floors, on the same library and the same stand-in.
  const EmbeddingContext embedder{engine, *engine->embedding_client()};
  auto loaded = load_vector_cache(*store, embedder);
  check(loaded.has_value(), "load_vector_cache");
  const std::shared_ptr<const VectorCache> cache = *loaded;
  std::vector<Timing> first;
  std::vector<Timing> second;
  const auto ask_once = [&] {
    auto app = std::make_shared<TimedApp>();
    chat->first_call.reset();
    const auto start = Clock::now();
    const auto payload = ask_question(service, {bench::QUESTION, {}}, EventSink(app));
    const auto end = Clock::now();
    check(payload.has_value() && !payload->sources.empty(), "ask_question");
    check(chat->first_call && app->first_token, "the answer streamed");
    return Timing{ms_between(start, *chat->first_call), ms_between(start, *app->first_token),
                  ms_between(start, end)};
  };
  // The floors and the two questions in turns, round after round, so that each round's
  // figures share the machine's state; medians of the rounds.
  std::vector<double> floor_reads, cache_loads, fused_runs, fused_fresh_runs;
  const auto timed = [](std::vector<double>& into, const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    into.push_back(ms_between(start, Clock::now()));
  };
  for (int round = 0; round < ROUNDS; ++round) {
    timed(floor_reads,
          [&] { bench::preallocated_cache_read(*store, profile_id, cache->rows()); });
    timed(cache_loads, [&] { benchmark::DoNotOptimize(load_vector_cache(*store, embedder)); });
    timed(fused_runs, [&] {
      auto hits = search_chunks(*store, cache, embedder, bench::QUESTION, SearchOptions{});
      check(hits.has_value() && !hits->empty(), "search_chunks");
    });
    // Each ask opens its own connection, whose page cache starts empty.
    timed(fused_fresh_runs, [&] {
      auto fresh = open_store(service);
      check(fresh.has_value(), "open_store");
      auto hits = search_chunks(*fresh, cache, embedder, bench::QUESTION, SearchOptions{});
      check(hits.has_value() && !hits->empty(), "search_chunks");
    });
    invalidate_vector_cache(service);
    first.push_back(ask_once());
    second.push_back(ask_once());
  }
  const double floor_read = median(floor_reads);
  const double cache_load = median(cache_loads);
  const double fused = median(fused_runs);
  const double fused_fresh = median(fused_fresh_runs);

  const auto column = [](const std::vector<Timing>& timings, double Timing::*field) {
    std::vector<double> values;
    for (const Timing& t : timings) values.push_back(t.*field);
    return median(values);
  };
  std::printf("\n%zu chunks, medians of %d rounds (ms)\n", CHUNKS, ROUNDS);
  std::printf("%-12s %12s %12s %12s\n", "question", "retrieval", "first token", "payload");
  for (const auto& [name, timings] : {std::pair{"first", &first}, std::pair{"second", &second}}) {
    std::printf("%-12s %12.1f %12.1f %12.1f\n", name, column(*timings, &Timing::retrieval_ms),
                column(*timings, &Timing::first_token_ms), column(*timings, &Timing::payload_ms));
  }
  const double second_retrieval = column(second, &Timing::retrieval_ms);
  const double first_retrieval = column(first, &Timing::retrieval_ms);
  std::printf(
      "\nfloors: preallocated cache read %.1f ms, cache load %.1f ms, fused search %.1f ms"
      " (%.1f ms on a new connection)\n",
      floor_read, cache_load, fused, fused_fresh);
  std::printf(
      "second retrieval %.1f ms (target < 30); ÷ fused search = %.2f, ÷ on a new "
      "connection = %.2f\n",
      second_retrieval, second_retrieval / fused, second_retrieval / fused_fresh);
  std::printf("first retrieval %.1f ms ÷ (1.5 × %.1f + %.1f) = %.2f (target < 1)\n",
              first_retrieval, floor_read, second_retrieval,
              first_retrieval / (1.5 * floor_read + second_retrieval));
}
