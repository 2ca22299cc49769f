// One answer end to end: a library indexed by the scan job with the real embedding
// client, searched, and answered by the real chat client, both against the stand-in
// model server, whose request log shows the exact prompt it was sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/answer/answer.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/server.hpp"
#include "core/search/vector_cache.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/standin_servers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Succeeds;

class AnswerEndToEnd : public ::testing::Test {
 protected:
  // The suite owns the servers through this raw pointer: they are created here and deleted in
  // TearDownTestSuite, so every test in the suite talks to the same processes.
  static void SetUpTestSuite() { servers_ = new testing::StandinServers; }
  static void TearDownTestSuite() { delete servers_; }

  void SetUp() override {
    // This points the fresh engine at the shared servers before anything is indexed or asked. The
    // root folder must exist before set_root_folder registers it, or the scan would have nothing
    // to walk.
    servers_->serve(*library_.engine);
    std::filesystem::create_directory(root());
    ASSERT_THAT(set_root_folder(library_.service, root()), Succeeds());
  }

  std::filesystem::path root() const { return folder_ / "rot"; }
  // The file is opened in binary mode with truncation, so the file holds exactly these bytes: no
  // newline translation and no leftover tail. The indexed passages and the expected prompt depend
  // on that.
  void write(const std::string& rel, std::string_view text) {
    std::ofstream(root() / rel, std::ios::binary | std::ios::trunc) << text;
  }
  void index() {
    // Scan events go to a default EventSink rather than to app_, so streamed() sees only the
    // events of the answer.
    EventSink quiet;
    ASSERT_THAT(scan_and_index(library_.service, quiet, {}), Succeeds());
  }

  // A new store and vector cache are opened on every call, so each call sees what index() wrote.
  // request_ and progress_ are fixture members, so a test can change the options or rewrite
  // between calls. If the cache fails to load, the EXPECT records the failure and the answer still
  // runs without a cache (nullptr).
  std::expected<Answer, LibraryError> ask(std::string_view question,
                                          const std::vector<ChatMessage>& history = {}) {
    auto store = library_.open();
    const EmbeddingContext embedder{library_.engine, *library_.engine->embedding_client()};
    const auto cache = load_vector_cache(store, embedder);
    EXPECT_TRUE(cache) << cache.error().text();
    EngineLanguageModel model(library_.engine);
    return answer_with_sources(store, cache.value_or(nullptr), embedder, model, question, history,
                               request_, progress_);
  }

  // The messages of the chat requests the stand-in received.
  static std::vector<json> chat_requests() {
    std::vector<json> out;
    for (const auto& request : servers_->standin().requests_to("/v1/chat/completions")) {
      // Each logged request keeps its body as a JSON string. It is parsed again here and only its
      // "messages" array is kept, which is the prompt as sent.
      out.push_back(json::parse(request["body"].get<std::string>())["messages"]);
    }
    return out;
  }

  std::string streamed() const {
    std::string text;
    for (const auto& payload : app_->payloads()) {
      const auto event = json::parse(payload);
      // Only "token" events are joined, in the order they arrived; events of any other type are
      // skipped.
      if (event["type"] == "token") text += event["text"].get<std::string>();
    }
    return text;
  }

  static inline testing::StandinServers* servers_ = nullptr;

  testing::TempDir folder_;
  testing::TestLibrary library_{0ms};
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  AnswerRequest request_;
  // progress_ is declared after library_ and app_ because it uses both, and members are built in
  // declaration order.
  AnswerProgress progress_{EventSink(app_), library_.service};
};

TEST_F(AnswerEndToEnd, AnswersWithValidCitationsFromTheExactPrompt) {
  write("faktura.txt", "Fakturan ska betalas inom 30 dagar.\n\nPriset är 500 kronor per månad.\n");
  write("semester.txt", "Semester söks senast i mars.\n");
  ASSERT_NO_FATAL_FAILURE(index());
  // With vector search off, only full-text hits count. Only faktura.txt matches, so it is the
  // single source and becomes S1.
  request_.options.use_vectors = false;  // full text alone: one source, known in advance
  // The count is taken here because earlier tests may already have filled the shared log.
  const std::size_t before = chat_requests().size();

  const std::vector<ChatMessage> history = {{"user", "Hej", {}}, {"assistant", "Hej!", {}}};
  const auto answer = ask("När ska fakturan betalas?", history);
  ASSERT_TRUE(answer) << answer.error().text();

  EXPECT_EQ(answer->text,
            "Fakturan ska betalas inom 30 dagar [S1]. I S1 står det: “Fakturan ska betalas inom "
            "30 dagar.”");
  // The streamed token texts, joined, give the whole stored reply and nothing more.
  EXPECT_EQ(streamed(), answer->text);
  ASSERT_EQ(answer->sources.size(), 1u);
  EXPECT_EQ(answer->sources[0].hit.rel_path, "faktura.txt");
  EXPECT_THAT(answer->valid_labels, ElementsAre("S1"));
  EXPECT_THAT(answer->invalid_labels, IsEmpty());
  EXPECT_THAT(answer->unsupported_quotes, IsEmpty());
  EXPECT_FALSE(answer->abstained);
  EXPECT_GT(answer->prompt_tokens, 0u);
  EXPECT_GT(answer->completion_tokens, 0u);

  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), before + 1);
  // The order is: the system prompt, the history turns as given, then one user turn that holds the
  // sources block and the question. The blank line between the two paragraphs of faktura.txt
  // reaches the passage as a single newline. The header shows "faktura", not the file name
  // "faktura.txt".
  const json expected = json::array({
      {{"role", "system"}, {"content", std::string(ANSWER_SYSTEM_PROMPT)}},
      {{"role", "user"}, {"content", "Hej"}},
      {{"role", "assistant"}, {"content", "Hej!"}},
      {{"role", "user"},
       {"content",
        "Källor:\n[S1] faktura\nFakturan ska betalas inom 30 dagar.\nPriset är 500 kronor per "
        "månad.\n---\n\nFråga: När ska fakturan betalas?"}},
  });
  EXPECT_EQ(requests.back(), expected);
}

TEST_F(AnswerEndToEnd, TwoSourcesAreBothCitedAndAMissingAnswerAsksNoModel) {
  write("faktura.txt", "Fakturan ska betalas inom 30 dagar.\n");
  write("rutin.txt", "Fakturan attesteras av ekonomichefen.\n");
  ASSERT_NO_FATAL_FAILURE(index());

  const auto answer = ask("Vem attesterar fakturan?");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->sources.size(), 2u);
  EXPECT_THAT(answer->valid_labels, ElementsAre("S1", "S2"));
  EXPECT_THAT(answer->invalid_labels, IsEmpty());
  EXPECT_THAT(answer->unsupported_quotes, IsEmpty());

  // No full-text term and no vector list: no hit, no chat request.
  request_.options.use_vectors = false;
  const std::size_t before = chat_requests().size();
  const auto none = ask("och det?");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->abstained);
  EXPECT_EQ(none->text, "Underlaget saknar svar på frågan.");
  // An empty retrieval gives the fixed abstention sentence without any request to the chat server.
  EXPECT_EQ(chat_requests().size(), before);
}

TEST_F(AnswerEndToEnd, ARewriteAndBoostedDocumentsReorderTheSources) {
  write("faktura.txt", "Fakturan ska betalas inom 30 dagar.\n");
  write("rutin.txt", "Fakturan attesteras av ekonomichefen.\n");
  ASSERT_NO_FATAL_FAILURE(index());
  request_.options.use_vectors = false;

  // The follow-up alone gives no term; its rewrite finds the passage, and the prompt
  // still asks the question as it was put.
  request_.rewrite = "När ska fakturan betalas?";
  const auto followed = ask("och när?");
  ASSERT_TRUE(followed) << followed.error().text();
  ASSERT_FALSE(followed->sources.empty());
  EXPECT_EQ(followed->sources[0].hit.rel_path, "faktura.txt");
  EXPECT_TRUE(
      chat_requests().back()[1]["content"].get<std::string>().ends_with("\nFråga: och när?"));

  // Without a rewrite, a boosted document moves ahead: 1.15 / 62 beats 1 / 61.
  request_.rewrite.reset();
  const auto plain = ask("Vem attesterar fakturan?");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->sources.size(), 2u);
  // Worked example: the second source scores 1.15/62 ≈ 0.01855 after its boost, against 1/61 ≈
  // 0.01639 for the first, so the two swap places.
  request_.boost_documents = {plain->sources[1].hit.document_id};
  const auto boosted = ask("Vem attesterar fakturan?");
  ASSERT_TRUE(boosted);
  ASSERT_EQ(boosted->sources.size(), 2u);
  // The passage is compared by chunk id, which identifies the passage itself rather than only its
  // document.
  EXPECT_EQ(boosted->sources[0].hit.chunk_id, plain->sources[1].hit.chunk_id);
  EXPECT_NEAR(boosted->sources[0].hit.score, 1.15f / 62, 1e-6);
}

}  // namespace
}  // namespace tavro
