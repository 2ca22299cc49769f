// A document plan over a library of 60 indexed documents (20 chunks each), the time
// spent outside the model calls: the intent call is answered at once by a model that
// does no work, so what is measured is the request test, the intent parsing, the choice
// of documents (all of them, or by a topic's search), the plan text and storing the
// exchange. Target: under 50 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/compose/flow.hpp"
#include "core/search/vector_cache.hpp"
#include "tests/search/search_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tavro;

constexpr int DOCUMENTS = 60;
constexpr int CHUNKS_PER_DOCUMENT = 20;

// Answers every chat at once with a fixed reply.
class InstantModel : public LanguageModel {
 public:
  std::string reply;

 protected:
  std::expected<ChatReply, RuntimeError> chat_impl(const std::vector<ChatMessage>&,
                                                   const SamplingParams&, const TokenCallback&,
                                                   const StopCondition&) override {
    return ChatReply{reply, 0, 0};
  }
  std::expected<std::string, RuntimeError> describe_image_impl(ByteSpan,
                                                               std::string_view) override {
    return std::unexpected(RuntimeError::Unavailable{"ingen bild"});
  }
};

struct PlanLibrary {
  PlanLibrary() {
    library.service().known_folders.set(KnownFolders{std::nullopt, home.path(), std::nullopt});
    for (int d = 0; d < DOCUMENTS; ++d) {
      const auto id = library.document(fmt::format("avtal/kund {:02}/avtal {:02}.txt", d, d));
      for (int c = 0; c < CHUNKS_PER_DOCUMENT; ++c) {
        const auto chunk = library.chunk(
            id, fmt::format("Avtal {} med kund {}: hyran är {} kronor och gäller till {}.", d, c,
                            1000 + d * c, 2025 + c % 5));
        library.vector(chunk, testing::axis_vector(4, static_cast<std::uint32_t>(d % 4)));
      }
    }
    cache = *load_vector_cache(library.store(), library.embedder());
  }

  testing::TempDir home;
  testing::SearchLibrary library;
  std::shared_ptr<const VectorCache> cache;
};

void run_plans(benchmark::State& state, const char* intent, const char* question) {
  PlanLibrary fixture;
  InstantModel model;
  model.reply = intent;
  for (auto _ : state) {
    ComposeContext context{fixture.library.service(),
                           fixture.library.store(),
                           model,
                           [] { return false; },
                           EventSink{},
                           PlanClock::now(),
                           std::chrono::system_clock::now()};
    auto reply = propose_plan(context, fixture.cache, fixture.library.embedder(), question);
    if (!reply || !*reply) state.SkipWithError("no plan");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_PlanAllDocuments(benchmark::State& state) {
  run_plans(state, R"({"skapa_fil":true,"uppgift":"sammanfatta allt","format":"word"})",
            "Sammanfatta alla dokument i en rapport");
}
BENCHMARK(BM_PlanAllDocuments)->Unit(benchmark::kMillisecond);

void BM_PlanByTopic(benchmark::State& state) {
  run_plans(state, R"({"skapa_fil":true,"uppgift":"sammanfatta avtalen","amne":"hyran avtal"})",
            "Sammanfatta avtalen om hyran i en rapport");
}
BENCHMARK(BM_PlanByTopic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
