// The model-server clients' own cost against the stand-in model server: one embedding
// batch of 16 texts (request body, transfer, reading 16 × 1024 numbers) and one
// streamed token (transfer, line splitting, parsing, callback). The parsing benchmarks
// show how much of each round trip is the client's and how much the server's.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/runtime/client.hpp"
#include "core/runtime/embeddings_reply.hpp"
#include "core/runtime/server.hpp"
#include "core/runtime/stream_reply.hpp"
#include "testing/model-server/embedding.hpp"
#include "tests/support/standin.hpp"

namespace tavro {
namespace {

// Holds the configured test server together with the process that start_server launched from its
// parameters. The process stays empty until server() fills it, and the function-local statics that
// hold it keep both alive until the program exits.
struct Running {
  testing::StandinServer standin;
  std::optional<ServerProcess> process;
};

// One stand-in per role for the whole run.
Running& server(bool generation, const nlohmann::json& knobs) {
  // Slot 0 holds the embedding server and slot 1 the generation server. They are static, so each
  // role is started once per run and shared by every benchmark and repetition that asks for it.
  static std::optional<Running> servers[2];
  auto& slot = servers[generation ? 1 : 0];
  // Only the first call for a role configures and starts it; knobs passed in later calls for the
  // same role are ignored. BM_StreamedTokens' chat_reply therefore takes effect only because it is
  // the first caller to ask for the generation server.
  if (!slot) {
    slot.emplace();
    slot->standin.configure(knobs);
    auto process = start_server(slot->standin.params(generation), false);
    // No benchmark here can run without its server, and returning a slot with an empty process
    // would dereference an empty optional at running.process->.
    if (!process) std::abort();
    slot->process.emplace(std::move(*process));
  }
  return *slot;
}

// The 16 texts differ only in their leading section number, so each embeds differently while the
// batch size stays fixed; canned_reply builds its body from the same texts.
std::vector<std::string> batch_texts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) {
    texts.push_back(
        "Avsnitt " + std::to_string(i) +
        ": Fakturan ska betalas inom trettio dagar från leveransdatum, annars tillkommer "
        "dröjsmålsränta enligt räntelagen och en påminnelseavgift på sextio kronor.");
  }
  return texts;
}

// UseRealTime is needed because most of a round trip is spent waiting on the server, which this
// thread's CPU time would not count.
void BM_EmbeddingBatchRoundTrip(benchmark::State& state) {
  auto& running = server(false, nlohmann::json::object());
  ServerEmbeddingClient client(running.process->port(), running.process->api_key(),
                               default_embedding_profile());
  const auto texts = batch_texts();
  for (auto _ : state) {
    auto vectors = client.embed_documents(texts);
    // A failed request marks the benchmark as errored instead of reporting the timing of a failure
    // path.
    if (!vectors) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(vectors);
  }
  // kIsRate divides the iteration count by the elapsed seconds, giving whole batch requests per
  // second.
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbeddingBatchRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Builds the embeddings reply body offline with embed_text for each text and its position as
// "index", so the parse benchmarks measure parsing alone, with no transfer.
std::string canned_reply() {
  nlohmann::json data = nlohmann::json::array();
  const auto texts = batch_texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    data.push_back(
        {{"embedding", standin::embed_text(texts[i])}, {"index", i}, {"object", "embedding"}});
  }
  return nlohmann::json{{"data", data}, {"model", "m"}, {"object", "list"}}.dump();
}

void BM_ParseEmbeddingsReply(benchmark::State& state) {
  const std::string body = canned_reply();
  for (auto _ : state) {
    // 16 is the number of vectors expected, matching the size of batch_texts.
    auto vectors = parse_embeddings_reply(body, 16);
    benchmark::DoNotOptimize(vectors);
  }
  // Reports throughput as reply-body bytes per second over all iterations.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseEmbeddingsReply)->Unit(benchmark::kMicrosecond);

void BM_ParseEmbeddingsReplyDom(benchmark::State& state) {
  // What a DOM parse of the same reply costs, for comparison.
  const std::string body = canned_reply();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(body);
    std::vector<std::vector<float>> vectors;
    // Each embedding array is converted into its own vector of floats, which is the work
    // parse_embeddings_reply is being compared against.
    for (const auto& item : value["data"])
      vectors.push_back(item["embedding"].get<std::vector<float>>());
    benchmark::DoNotOptimize(vectors);
  }
}
BENCHMARK(BM_ParseEmbeddingsReplyDom)->Unit(benchmark::kMicrosecond);

constexpr int STREAM_WORDS = 2000;

// Builds a reply of STREAM_WORDS words, "ord0 ord1 … ord1999", with spaces only between words. The
// server streams this reply back for every request.
void BM_StreamedTokens(benchmark::State& state) {
  std::string reply;
  for (int i = 0; i < STREAM_WORDS; ++i)
    reply += (i == 0 ? "" : " ") + std::string("ord") + std::to_string(i);
  auto& running = server(true, {{"chat_reply", reply}});
  ServerChatClient client(running.process->port(), running.process->api_key());
  const std::vector<ChatMessage> messages = {chat_message_user("Skriv")};
  const SamplingParams params{1.0f, 0.95f, 64, 100000};
  std::int64_t tokens = 0;
  for (auto _ : state) {
    // The callback counts every piece it receives. tokens keeps growing across all iterations, so
    // the counter below averages over every token of the run.
    auto answer = client.chat_stream(messages, params, [&](std::string_view) {
      ++tokens;
      return false;
    });
    if (!answer) state.SkipWithError("stream failed");
  }
  // Combining kIsRate with kInvert turns tokens per second into elapsed seconds per token.
  state.counters["us/token"] = benchmark::Counter(
      static_cast<double>(tokens), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamedTokens)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseStreamLine(benchmark::State& state) {
  // One data line carrying a single content delta, so the result is the parsing cost of one line.
  const std::string line =
      R"(data: {"choices":[{"delta":{"content":" ord"},"finish_reason":null,"index":0}],"created":1700000000,)"
      R"("id":"chatcmpl-x","model":"m","object":"chat.completion.chunk","system_fingerprint":"x"})";
  for (auto _ : state) {
    auto event = parse_stream_line(line);
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_ParseStreamLine);

}  // namespace
}  // namespace tavro

BENCHMARK_MAIN();
