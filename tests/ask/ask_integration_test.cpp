// Asking end to end: a temporary root indexed by the scan job, then messages of every
// kind through ask_question with the real embedding and chat clients against the
// stand-in model server, whose request log shows what the model was asked. The plan's
// clock is the test's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/answer/conversation_store.hpp"
#include "core/ask/ask.hpp"
#include "core/compose/plan.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/server.hpp"
#include "core/search/vector_cache.hpp"
#include "core/service/embedding_profiles.hpp"
#include "core/store/memory.hpp"
#include "core/store/settings.hpp"
#include "tests/support/library.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/standin_servers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FailsWith;
using ::testing::Field;
using testing::HasErrorText;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Succeeds;

// Answered from faktura.txt, whose first paragraph gives the 30-day term.
constexpr std::string_view INVOICE = "När ska fakturan betalas?";
// A request to write a file. It is answered with a pending plan over the indexed documents, not
// with an answer from sources.
constexpr std::string_view WRITE_REQUEST =
    "Skriv en sammanfattning av alla dokument och spara den i dokument";

class AskEndToEnd : public ::testing::Test {
 protected:
  // The servers are started once for the suite and deleted after its last test. They are kept
  // behind a static pointer so every test can reach them.
  static void SetUpTestSuite() { servers_ = new testing::StandinServers; }
  static void TearDownTestSuite() { delete servers_; }

  void SetUp() override {
    // The servers must be attached to the engine before the scan, because indexing embeds the
    // chunks through them.
    servers_->serve(*library_.engine);
    std::filesystem::create_directory(root());
    std::filesystem::create_directory(documents());
    // Plans write their file into documents_dir, so it points at this test's "Dokument" folder,
    // which the plan tests inspect.
    KnownFolders known;
    known.documents_dir = documents();
    library_.service.known_folders.set(std::move(known));
    ASSERT_THAT(set_root_folder(library_.service, root()), Succeeds());
    write("faktura.txt",
          "Fakturan ska betalas inom 30 dagar.\n\nPriset är 500 kronor per månad.\n");
    write("semester.txt", "Semester söks senast i mars hos chefen.\n");
    EventSink quiet;
    ASSERT_THAT(scan_and_index(library_.service, quiet, {}), Succeeds());
    // The log length after indexing, so chat_requests_since_setup skips requests from earlier
    // tests and from this test's scan.
    chat_seen_ = chat_requests().size();
  }

  // A chat server of its own, started with `knobs`, for the rest of the test.
  void use_chat_server(json knobs) {
    own_chat_.reset();
    own_standin_.emplace();
    own_standin_->configure(std::move(knobs));
    auto chat = start_server(own_standin_->params(true), false);
    ASSERT_TRUE(chat) << chat.error().text();
    own_chat_.emplace(std::move(*chat));
    library_.engine->set_chat_client(
        std::make_shared<ServerChatClient>(own_chat_->port(), own_chat_->api_key()));
  }

  std::filesystem::path root() const { return folder_.path() / "rot"; }
  std::filesystem::path documents() const { return folder_.path() / "Dokument"; }
  void write(const std::string& rel, std::string_view text) {
    std::ofstream(root() / rel, std::ios::binary | std::ios::trunc) << text;
  }

  // Passing clocks_ makes the plan's time plan_now_, which tests move forward by hand instead of
  // waiting.
  ServiceResult<AnswerPayload> ask(std::string_view question,
                                   std::vector<HistoryTurn> history = {}) {
    return ask_question(library_.service, {std::string(question), std::move(history)},
                        EventSink(app_), clocks_);
  }

  // The messages of every answer-model request since SetUp, by the first words of the
  // system prompt.
  std::vector<json> chat_requests_since_setup(std::string_view system_prefix) const {
    // Follow-up rewrites and answers use the same endpoint, so the first system message's opening
    // words tell them apart.
    std::vector<json> out;
    const auto all = chat_requests();
    for (std::size_t i = chat_seen_; i < all.size(); ++i) {
      const auto& messages = all[i];
      if (messages[0]["content"].get<std::string>().starts_with(system_prefix)) {
        out.push_back(messages);
      }
    }
    return out;
  }
  // Parses each logged chat request body and keeps its messages. This covers every test in the
  // suite, not only this one.
  static std::vector<json> chat_requests() {
    std::vector<json> out;
    for (const auto& request : servers_->standin().requests_to("/v1/chat/completions")) {
      out.push_back(json::parse(request["body"].get<std::string>())["messages"]);
    }
    return out;
  }
  // Parses every event payload the recording app received and keeps those of the given type, in
  // arrival order.
  std::vector<json> events_of(std::string_view type) const {
    std::vector<json> out;
    for (const auto& payload : app_->payloads()) {
      auto event = json::parse(payload);
      if (event["type"] == type) out.push_back(std::move(event));
    }
    return out;
  }
  // Joins the streamed token texts in order. Tests compare the result with the final answer text.
  std::string streamed() const {
    std::string text;
    for (const auto& event : events_of("token")) text += event["text"].get<std::string>();
    return text;
  }
  std::int64_t count(const std::string& table) const {
    return rows_.count("SELECT COUNT(*) FROM " + table);
  }

  static inline testing::StandinServers* servers_ = nullptr;

  testing::TempDir folder_;
  // A settle time of 0 ms lets the scan in SetUp index the files written just before it, in one
  // pass.
  testing::TestLibrary library_{0ms};
  testing::LibraryRows rows_{library_.service};
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  PlanClock::time_point plan_now_ = PlanClock::now();
  // The lambda reads plan_now_ on each call, so advancing the field moves the plan's clock.
  AskClocks clocks_{.plan_now = [this] { return plan_now_; }};
  std::size_t chat_seen_ = 0;
  // Both stay empty unless a test calls use_chat_server.
  std::optional<testing::StandinServer> own_standin_;
  std::optional<ServerProcess> own_chat_;
};

// Opening words of the answer and follow-up system prompts, used to sort logged chat requests.
constexpr std::string_view ANSWER_PROMPT = "Du är en dokumentassistent.";
constexpr std::string_view FOLLOW_UP_PROMPT = "Du skriver om en följdfråga";

TEST_F(AskEndToEnd, AQuestionStreamsItsCheckedAnswerAndIsStoredWithItsSources) {
  const auto payload = ask(INVOICE);
  ASSERT_THAT(payload, Succeeds());

  const auto engine = events_of("engine");
  // Exactly two engine events: the start message, then an empty message that clears it.
  ASSERT_EQ(engine.size(), 2u);
  EXPECT_EQ(engine[0]["message"], "Startar embeddingmodellen…");
  EXPECT_EQ(engine[1]["message"], "");
  EXPECT_EQ(streamed(), payload->text);
  EXPECT_THAT(payload->text, HasSubstr("30 dagar"));
  EXPECT_THAT(payload->valid_labels, Not(IsEmpty()));
  EXPECT_THAT(payload->invalid_labels, IsEmpty());
  EXPECT_THAT(payload->unsupported_quotes, IsEmpty());
  ASSERT_THAT(payload->sources, Not(IsEmpty()));
  EXPECT_EQ(payload->sources[0].rel_path, "faktura.txt");
  EXPECT_FALSE(payload->cancelled);

  // One question row and one answer row.
  EXPECT_EQ(count("messages"), 2);
  EXPECT_EQ(count("message_sources"), static_cast<std::int64_t>(payload->sources.size()));
  // The answer row records the chat model's name.
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM messages WHERE id = " +
                        std::to_string(payload->message_id) + " AND model = 'gemma-4-e4b'"),
            1);
  EXPECT_EQ(count("answer_stats"), 1);
  EXPECT_EQ(count("turn_vectors"), 1);
  // The answering flag is cleared when the ask ends, and the vector cache it loaded is kept for
  // later asks.
  EXPECT_FALSE(library_.service.answering.load());
  EXPECT_NE(library_.service.vector_cache.get(), nullptr);
}

// The third question carries only the second exchange as history (the first is no longer
// in the prompt): its rewrite joins it to the second question, and the first exchange
// comes back as an earlier turn.
TEST_F(AskEndToEnd, AFollowUpIsRewrittenAndAnsweredWithTheEarlierTurn) {
  const auto first = ask("Vad är priset per månad?");
  ASSERT_THAT(first, Succeeds());
  const auto second =
      ask(INVOICE, {{"user", "Vad är priset per månad?"}, {"assistant", first->text}});
  ASSERT_THAT(second, Succeeds());
  // Rewrites made so far, including any for the second ask, so the check below counts only the
  // third ask's rewrite.
  const std::size_t rewritten = chat_requests_since_setup(FOLLOW_UP_PROMPT).size();

  const auto third =
      ask("och priset per månad?", {{"user", std::string(INVOICE)}, {"assistant", second->text}});
  ASSERT_THAT(third, Succeeds());
  const auto rewrites = chat_requests_since_setup(FOLLOW_UP_PROMPT);
  ASSERT_EQ(rewrites.size(), rewritten + 1);
  // Index 1 of the rewrite request is its user message. It must carry the second question, which
  // is the only exchange in the history.
  EXPECT_THAT(rewrites.back()[1]["content"].get<std::string>(), HasSubstr(INVOICE));
  const auto answers = chat_requests_since_setup(ANSWER_PROMPT);
  // Three answer requests, one per ask. The last message of the third is the user message built
  // for it.
  ASSERT_EQ(answers.size(), 3u);
  const std::string prompt = answers[2].back()["content"].get<std::string>();
  EXPECT_THAT(prompt, HasSubstr("Tidigare i samtalet"));
  EXPECT_THAT(prompt, HasSubstr("Fråga: Vad är priset per månad?"));
  EXPECT_THAT(third->text, HasSubstr("500 kronor"));
  // Three exchanges of two messages each.
  EXPECT_EQ(count("messages"), 6);
}

// "och priset?" reads like a follow-up, but with an empty history there is neither a rewrite nor
// an earlier-turns section.
TEST_F(AskEndToEnd, AFirstQuestionWithAnEmptyHistoryGetsNoRewriteAndNoEarlierTurns) {
  ASSERT_THAT(ask("Vad är priset per månad?"), Succeeds());
  ASSERT_THAT(ask("och priset?"), Succeeds());
  EXPECT_THAT(chat_requests_since_setup(FOLLOW_UP_PROMPT), IsEmpty());
  const auto answers = chat_requests_since_setup(ANSWER_PROMPT);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_THAT(answers[1].back()["content"].get<std::string>(),
              Not(HasSubstr("Tidigare i samtalet")));
}

TEST_F(AskEndToEnd, MemoryCommandsAreAnsweredWithoutRetrievalWhetherMemoryIsOnOrNot) {
  {
    // Stores one memory directly. A profile row must exist first, and the vector has 1024 values
    // with only the first one set.
    Store store = library_.open();
    const auto profile = ensure_embedding_profile(store, default_embedding_profile());
    ASSERT_THAT(profile, Succeeds());
    std::vector<float> vector(1024, 0.0f);
    vector[0] = 1.0f;
    ASSERT_THAT(store_memory(store, "Användaren heter Anna.", *profile, vector, 1'000), Succeeds());
  }
  // Remembered so the end of the test can show that neither command embedded anything.
  const std::size_t embeddings_before = servers_->standin().requests_to("/v1/embeddings").size();

  const auto listed = ask("Vad kommer du ihåg?");
  ASSERT_THAT(listed, Succeeds());
  EXPECT_THAT(listed->text, HasSubstr("Användaren heter Anna."));
  EXPECT_THAT(listed->sources, IsEmpty());
  EXPECT_EQ(streamed(), listed->text);

  {
    Store store = library_.open();
    // Memory is turned off before "Glöm allt", yet the command still empties the memories table.
    ASSERT_THAT(set_setting(store, "memory_enabled", "0"), Succeeds());
  }
  const auto forgotten = ask("Glöm allt");
  ASSERT_THAT(forgotten, Succeeds());
  EXPECT_EQ(count("memories"), 0);
  // Both commands are stored as exchanges: two messages each.
  EXPECT_EQ(count("messages"), 4);
  // The total number of chat requests is unchanged since SetUp, so neither command reached the
  // model.
  EXPECT_EQ(chat_requests().size(), chat_seen_) << "the answering model was asked";
  EXPECT_EQ(servers_->standin().requests_to("/v1/embeddings").size(), embeddings_before);
}

TEST_F(AskEndToEnd, ARequestBecomesAPlanAnEditDropsADocumentAndYesWritesTheFile) {
  const auto plan = ask(WRITE_REQUEST);
  ASSERT_THAT(plan, Succeeds());
  EXPECT_THAT(plan->text, HasSubstr("semester.txt"));
  // The request leaves a plan waiting for a yes, an edit or a refusal.
  ASSERT_NE(library_.service.pending_plan.get(), nullptr);

  // A memory command leaves the plan waiting.
  ASSERT_THAT(ask("Vad kommer du ihåg?"), Succeeds());
  ASSERT_NE(library_.service.pending_plan.get(), nullptr);

  // 600 s after the request, an edit drops semester.txt from the plan.
  plan_now_ += 600s;
  const auto edited = ask("utan semester");
  ASSERT_THAT(edited, Succeeds());
  EXPECT_THAT(edited->text, Not(HasSubstr("semester.txt")));
  const auto waiting = library_.service.pending_plan.get();
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->documents.size(), 1u);
  // The plan's creation time moves to the edit's time, so its age is counted from here.
  EXPECT_EQ(waiting->created, plan_now_) << "the edit restarts the plan's time";

  plan_now_ += 899s;  // 1 499 s after the request: only the edit's time counts
  const auto done = ask("ja");
  ASSERT_THAT(done, Succeeds());
  // After the edit only faktura.txt remains, so one document is summarised.
  EXPECT_THAT(done->text, StartsWith("Klart. Jag sammanfattade 1 dokument och sparade filen här:"));
  const auto file = documents() / "Sammanfattning alla dokument.md";
  EXPECT_THAT(done->text, HasSubstr("`" + file.string() + "`"));
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  ASSERT_EQ(done->sources.size(), 1u);
  EXPECT_EQ(done->sources[0].rel_path, "faktura.txt");
  EXPECT_THAT(done->text, HasSubstr("Underlag: [S1]"));
  // A plan that has run is no longer pending.
  EXPECT_EQ(library_.service.pending_plan.get(), nullptr);
  EXPECT_THAT(streamed(), HasSubstr("Läser dokument 1 av 1"));
}

// The two ages sit on either side of how long a plan waits. At 899 s the yes runs the plan; at 901
// s the plan has lapsed and "ja" is treated as an ordinary question.
TEST_F(AskEndToEnd, APlanAnsweredAt899SecondsRunsAndAt901IsANewMessage) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool runs;
  };
  for (const Case& c : {Case{"899 s", 899s, true}, Case{"901 s", 901s, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(ask(WRITE_REQUEST), Succeeds());
    plan_now_ += c.age;
    const std::size_t answers = chat_requests_since_setup(ANSWER_PROMPT).size();
    const auto reply = ask("ja");
    ASSERT_THAT(reply, Succeeds());
    EXPECT_EQ(reply->text.starts_with("Klart."), c.runs) << reply->text;
    // Only the lapsed case adds an answer request, for "ja" answered from the sources.
    EXPECT_EQ(chat_requests_since_setup(ANSWER_PROMPT).size(), answers + (c.runs ? 0 : 1))
        << "an expired plan's yes is answered as a question";
    // In both cases the plan is gone afterwards: used up when it runs, discarded when it has
    // lapsed.
    EXPECT_EQ(library_.service.pending_plan.get(), nullptr);
  }
}

// The plan counts the documents it was made with; the sources are the ones still there.
TEST_F(AskEndToEnd, AConfirmedPlanWhoseDocumentWentMeanwhileStillWritesTheFile) {
  // semester.txt's row is deleted between the plan and the yes.
  ASSERT_THAT(ask(WRITE_REQUEST), Succeeds());
  {
    Store store = library_.open();
    ASSERT_THAT(store.db().execute("DELETE FROM documents WHERE rel_path = 'semester.txt'"),
                Succeeds());
  }
  const auto done = ask("ja");
  ASSERT_THAT(done, Succeeds());
  // The count is still 2 because the plan counts the documents it was made with, while only
  // faktura.txt is left to cite.
  EXPECT_THAT(done->text, StartsWith("Klart. Jag sammanfattade 2 dokument"));
  EXPECT_THAT(done->text, HasSubstr("Underlag: [S1]"));
  ASSERT_EQ(done->sources.size(), 1u);
  EXPECT_EQ(done->sources[0].rel_path, "faktura.txt");
  EXPECT_TRUE(std::filesystem::is_regular_file(documents() / "Sammanfattning alla dokument.md"));
}

// A refusal ends the plan, and so does an edit that removes every document. Each gives a fixed
// reply.
TEST_F(AskEndToEnd, ARefusalOrAnEditThatEmptiesThePlanEndsIt) {
  struct Case {
    const char* message;
    const char* reply;
  };
  for (const Case& c : {Case{"glöm det", "Okej, jag avbröt. Inget har sparats."},
                        Case{"utan faktura och semester",
                             "Då finns inget underlag kvar, så jag avbröt. Inget har sparats."}}) {
    SCOPED_TRACE(c.message);
    ASSERT_THAT(ask(WRITE_REQUEST), Succeeds());
    const auto reply = ask(c.message);
    ASSERT_THAT(reply, Succeeds());
    EXPECT_EQ(reply->text, c.reply);
    EXPECT_EQ(library_.service.pending_plan.get(), nullptr);
  }
  // Neither case wrote anything into the documents folder.
  EXPECT_TRUE(std::filesystem::is_empty(documents()));
}

// A second ask while the first one streams is refused at once; then the first one is
// cancelled: a stream with pieces coming slowly keeps what came, one stalled before its
// first piece keeps nothing. Either is stored as it is, without statistics or a turn.
TEST_F(AskEndToEnd, ASecondAskIsBusyAndACancelledAnswerIsStoredWithoutStatistics) {
  struct Case {
    const char* name;
    int token_delay_ms;
    bool wait_for_a_piece;
  };
  for (const Case& c : {Case{"slow pieces", 300, true}, Case{"stalled", 600'000, false}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own chat server with a token delay, so the first ask is still streaming
    // while the second is tried. The second case replaces the first case's server.
    ASSERT_NO_FATAL_FAILURE(use_chat_server({{"token_delay_ms", c.token_delay_ms}}));
    const std::int64_t messages = count("messages");
    // The first ask runs on its own thread because it does not return until it is cancelled.
    auto first = std::async(std::launch::async, [this] { return ask(INVOICE); });
    // Polls every 10 ms until a piece has been streamed (slow case) or the request has reached the
    // server (stalled case).
    while (c.wait_for_a_piece ? events_of("token").empty()
                              : own_standin_->requests_to("/v1/chat/completions").empty()) {
      std::this_thread::sleep_for(10ms);
    }

    // The first ask ends only when cancelled below: a second one that waited for it would
    // never return, and one that waited for a slow stream would not be Busy.
    EXPECT_THAT(ask("Vad är priset per månad?"), FailsWith<ServiceError::Busy>());

    // Setting the flag is what ends the first ask.
    library_.service.cancel_answer = true;
    const auto payload = first.get();
    ASSERT_THAT(payload, Succeeds());
    EXPECT_TRUE(payload->cancelled);
    // The slow stream keeps the pieces that arrived before the cancel; the stalled one keeps
    // nothing.
    EXPECT_EQ(payload->text.empty(), !c.wait_for_a_piece) << payload->text;
    EXPECT_EQ(count("messages"), messages + 2);
    // The stored answer text is exactly the text returned, whether empty or partial.
    EXPECT_EQ(
        rows_.count("SELECT COUNT(*) FROM messages WHERE id = " +
                        std::to_string(payload->message_id) + " AND text = ?1",
                    payload->text),
        1);
    EXPECT_EQ(count("answer_stats"), 0);
    EXPECT_EQ(count("turn_vectors"), 0);
    EXPECT_FALSE(library_.service.answering.load());
    // A fresh recording app, so the next case's wait does not see this case's token events.
    app_ = std::make_shared<testing::RecordingApp>();
  }
}

TEST_F(AskEndToEnd, AnAbstentionIsStoredWithoutStatisticsOrATurn) {
  // This reply counts as an abstention. It is stored, but gives no statistics or turn vector.
  ASSERT_NO_FATAL_FAILURE(use_chat_server({{"chat_reply", "Underlaget saknar svar på frågan."}}));
  const auto payload = ask(INVOICE);
  ASSERT_THAT(payload, Succeeds());
  EXPECT_TRUE(payload->abstained);
  EXPECT_FALSE(payload->cancelled);
  EXPECT_EQ(count("messages"), 2);
  EXPECT_EQ(count("answer_stats"), 0);
  EXPECT_EQ(count("turn_vectors"), 0);
}

// The real server ends a failed generation with its error object as a data line and no
// end marker; the pieces before it are no answer.
TEST_F(AskEndToEnd, AServerErrorInsideTheStreamFailsTheAskAndStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(use_chat_server({{"error_after_pieces", 3}}));
  EXPECT_THAT(ask(INVOICE), HasErrorText(AllOf(StartsWith("fel vid anrop till modellmotorn: HTTP 500: "),
                                               HasSubstr("peg-native format"))));
  // The pieces streamed before the error still reached the user interface, although nothing was
  // stored.
  EXPECT_FALSE(streamed().empty());
  EXPECT_EQ(count("messages"), 0);
  EXPECT_EQ(count("answer_stats"), 0);
  EXPECT_EQ(count("turn_vectors"), 0);
  EXPECT_FALSE(library_.service.answering.load());
}

// A profile with another model name does not match the one the library was indexed with. The ask
// is refused before anything is stored, and this holds for the memory command too.
TEST_F(AskEndToEnd, ALibraryIndexedWithAnotherEmbeddingModelFailsEveryQuestion) {
  EmbeddingProfile other = default_embedding_profile();
  other.model = "en-annan-modell";
  library_.engine->set_embedding_client(std::make_shared<ServerEmbeddingClient>(
      servers_->embedding().port(), servers_->embedding().api_key(), other));
  for (const std::string_view question : {INVOICE, std::string_view("Vad kommer du ihåg?")}) {
    SCOPED_TRACE(question);
    EXPECT_THAT(ask(question), HasErrorText(StartsWith("biblioteket är indexerat med "
                                                       "embeddingprofilen")));
  }
  EXPECT_EQ(count("messages"), 0);
  EXPECT_FALSE(library_.service.answering.load());
}

// Removes the last four bytes from the vectors of semester.txt's chunks.
TEST_F(AskEndToEnd, AVectorFourBytesShortIsLeftOutWhileFullTextStillFindsItsChunk) {
  const std::int64_t vectors = count("embeddings");
  {
    Store store = library_.open();
    ASSERT_THAT(
        store.db().execute("UPDATE embeddings SET vector = substr(vector, 1, length(vector) - 4)"
                           " WHERE chunk_id IN (SELECT c.id FROM chunks c JOIN documents d ON"
                           " d.id = c.document_id WHERE d.rel_path = 'semester.txt')"),
        Succeeds());
  }
  const auto payload = ask("När söks semester?");
  ASSERT_THAT(payload, Succeeds());
  const auto cache = library_.service.vector_cache.get();
  ASSERT_NE(cache, nullptr);
  // The cache holds one row fewer than the embeddings table, so exactly one vector was short and
  // left out.
  EXPECT_EQ(static_cast<std::int64_t>(cache->rows()), vectors - 1);
  // Full-text search still finds the chunk, so semester.txt is cited and the answer gives the
  // month.
  EXPECT_THAT(payload->sources, Contains(Field(&AnswerSource::rel_path, "semester.txt")));
  EXPECT_THAT(payload->text, HasSubstr("mars"));
}

// Makes the engine's client fail to start, so the ask stops after the start event, without the
// empty event that would clear it.
TEST_F(AskEndToEnd, AnEmbeddingServerThatCannotStartFailsTheAskAfterOneEngineEvent) {
  library_.engine->set_client_error("servern startade inte");
  EXPECT_THAT(ask(INVOICE), HasErrorText(HasSubstr("servern startade inte")));
  const auto engine = events_of("engine");
  ASSERT_EQ(engine.size(), 1u);
  EXPECT_EQ(engine[0]["message"], "Startar embeddingmodellen…");
  EXPECT_EQ(count("messages"), 0);
  EXPECT_FALSE(library_.service.answering.load());
}

// Every message here would teach the stand-in something if it were asked.
TEST_F(AskEndToEnd, LearningAfterTheAnswerKeepsFactsOnlyWhenItMay) {
  struct Case {
    const char* name;
    const char* message;
    bool memory_on;
    bool another_extraction_runs;
    bool learns;
    bool answer_was_stopped = false;  // the stop flag still set from the answer
  };
  const char* fact = "Kom ihåg att fakturor går till ekonomiavdelningen";
  const Case cases[] = {
      {"memory off", fact, false, false, false},
      {"another extraction runs", fact, true, true, false},
      {"a memory command", "Glöm att jag heter Anna", true, false, false},
      {"a document request", "Skriv en rapport och kom ihåg att den ska ha en bilaga", true, false,
       false},
      {"a fact", fact, true, false, true},
      // Only a press of the stop button after the extraction began stops it.
      {"a fact after a stopped answer", fact, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Store store = library_.open();
      ASSERT_THAT(set_setting(store, "memory_enabled", c.memory_on ? "1" : "0"), Succeeds());
    }
    // Marks another extraction as running, which makes this case learn nothing.
    library_.service.memory_busy = c.another_extraction_runs;
    // A stop left set from the answer is present before learning begins. The last case shows it
    // does not stop the extraction.
    library_.service.cancel_answer = c.answer_was_stopped;
    const auto learned = learn_from_question(library_.service, {c.message, {}}, 1'000);
    // Both flags are reset right after the call, so the next case starts without them.
    library_.service.memory_busy = false;
    library_.service.cancel_answer = false;
    ASSERT_THAT(learned, Succeeds());
    if (c.learns) {
      EXPECT_THAT(*learned, ElementsAre("Fakturor går till ekonomiavdelningen."));
    } else {
      EXPECT_THAT(*learned, IsEmpty());
    }
  }
  // Two cases learned the same fact, yet one row remains: the second learning merged into the
  // first.
  EXPECT_EQ(count("memories"), 1);
  // Learning leaves memory_busy cleared.
  EXPECT_FALSE(library_.service.memory_busy.load());
}

}  // namespace
}  // namespace tavro
