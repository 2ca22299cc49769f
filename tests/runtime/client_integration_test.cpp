// The real clients against the stand-in model server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "core/runtime/client.hpp"
#include "core/runtime/engine.hpp"
#include "core/runtime/server.hpp"
#include "testing/model-server/embedding.hpp"
#include "testing/model-server/prompts.hpp"
#include "testing/model-server/replies.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/standin.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FailsWith;
using testing::HasErrorText;
using testing::StandinServer;

// Runs one StandinServer process per test. start configures the knobs and launches it for the
// embedding or generation role; the client helpers then connect to that process's port with its
// key. Tests that restart within a loop call process.reset() first so the old process ends before
// the new one starts.
class ClientIntegration : public ::testing::Test {
 protected:
  // Starts the stand-in with `knobs` for one role.
  void start(nlohmann::json knobs, bool generation) {
    standin.configure(std::move(knobs));
    auto started = start_server(standin.params(generation), false);
    // A failed ASSERT returns only from start, which is why callers wrap start in
    // ASSERT_NO_FATAL_FAILURE to stop the test itself.
    ASSERT_TRUE(started) << started.error().text();
    process.emplace(std::move(*started));
  }
  ServerEmbeddingClient embedder() const {
    // Uses the constructor without transport or options, so the client's defaults are exercised.
    return ServerEmbeddingClient(process->port(), process->api_key(), default_embedding_profile());
  }
  ServerChatClient chatter() const { return ServerChatClient(process->port(), process->api_key()); }

  StandinServer standin;
  std::optional<ServerProcess> process;
};

// Each text is distinct, so each returned vector can be matched to standin::embed_text of the same
// text.
std::vector<std::string> numbered_texts(int n) {
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back("Stycke nummer " + std::to_string(i) + " om avtal");
  return texts;
}

// The system prompt starts with standin::ANSWER_PROMPT_PREFIX. ANSWER_TEXT is the reply these
// tests expect for these two messages.
const std::string ANSWER_SYSTEM =
    std::string(standin::ANSWER_PROMPT_PREFIX) + " Svara enbart med stöd av källorna.";
const std::string ANSWER_USER =
    "Källor:\n[S1] Avtal\nPriset är 500 kr. Fakturan ska betalas inom 30 dagar.\n---\n\nFråga: När "
    "ska fakturan betalas?";
const std::string ANSWER_TEXT =
    "Fakturan ska betalas inom 30 dagar [S1]. I S1 står det: “Fakturan ska betalas inom 30 dagar.”";

std::vector<ChatMessage> answer_messages() {
  return {chat_message_system(ANSWER_SYSTEM), chat_message_user(ANSWER_USER)};
}

const SamplingParams ANSWER_SAMPLING{1.0f, 0.95f, 64, 1024};

TEST_F(ClientIntegration, FortyTextsGoInBatchesOf16And16And8) {
  ASSERT_NO_FATAL_FAILURE(start({}, false));
  // 40 texts with a limit of 16 per request give the batches 16, 16 and 8.
  const auto texts = numbered_texts(40);
  auto vectors = embedder().embed_documents(texts);
  ASSERT_TRUE(vectors) << vectors.error().text();
  ASSERT_EQ(vectors->size(), 40u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ((*vectors)[i], standin::embed_text(texts[i])) << i;
  }
  std::vector<std::size_t> batches;
  for (const auto& request : standin.requests_to("/v1/embeddings")) {
    // Each recorded body is parsed again, and the length of its input array is the batch size.
    batches.push_back(nlohmann::json::parse(request["body"].get<std::string>())["input"].size());
  }
  EXPECT_THAT(batches, ElementsAre(16, 16, 8));
}

TEST_F(ClientIntegration, ReplyOutOfOrderIsSortedByIndex) {
  // The standin returns the items in reverse order. The client must put each vector back in the
  // place its index names.
  ASSERT_NO_FATAL_FAILURE(start({{"embedding_reversed", true}}, false));
  const auto texts = numbered_texts(5);
  auto vectors = embedder().embed_documents(texts);
  ASSERT_TRUE(vectors) << vectors.error().text();
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ((*vectors)[i], standin::embed_text(texts[i]));
}

TEST_F(ClientIntegration, TooFewVectorsIsAProtocolError) {
  // The standin drops one vector from each reply, so the first batch of 16 comes back with 15. The
  // remaining 4 texts are never sent.
  ASSERT_NO_FATAL_FAILURE(start({{"embedding_drop", 1}}, false));
  auto vectors = embedder().embed_documents(numbered_texts(20));
  EXPECT_THAT(vectors,
              HasErrorText("oväntat svar från modellmotorn: väntade 16 vektorer, fick 15"));
  EXPECT_EQ(standin.requests_to("/v1/embeddings").size(), 1u);  // the first failing batch ends it
}

TEST_F(ClientIntegration, ExactRequestBytesAndHeaders) {
  ASSERT_NO_FATAL_FAILURE(start({}, false));
  ASSERT_TRUE(embedder().embed_query("När?\nNu"));
  const auto requests = standin.requests_to("/v1/embeddings");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  // The query is wrapped in the retrieval instruction, and its newline appears JSON-escaped as \n.
  // Keys appear in alphabetical order, input before model.
  EXPECT_EQ(
      requests[0]["body"],
      "{\"input\":[\"Instruct: Given a question, retrieve passages from documents that answer "
      "the question\\nQuery: När?\\nNu\"],\"model\":\"embedding\"}");
  const auto headers = requests[0]["headers"];
  // The headers are recorded as a list of name/value pairs, so the dumped JSON is searched for
  // each pair.
  EXPECT_THAT(headers.dump(),
              ::testing::HasSubstr("[\"Authorization\",\"Bearer " + process->api_key() + "\"]"));
  EXPECT_THAT(headers.dump(), ::testing::HasSubstr("[\"Content-Type\",\"application/json\"]"));
}

TEST_F(ClientIntegration, WrongKeyIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start({}, false));
  // Any key other than the one the process was started with must be refused with HTTP 401.
  ServerEmbeddingClient client(process->port(), std::string(64, '0'), default_embedding_profile());
  EXPECT_THAT(client.embed_documents({"x"}),
              HasErrorText(::testing::StartsWith("fel vid anrop till modellmotorn: HTTP 401: ")));
}

TEST_F(ClientIntegration, StreamedAnswerWithUsage) {
  ASSERT_NO_FATAL_FAILURE(start({}, true));
  std::vector<std::string> pieces;
  // Returning false from the callback lets the stream go on, so every piece is collected.
  auto reply = chatter().chat_stream(answer_messages(), ANSWER_SAMPLING, [&](std::string_view p) {
    pieces.emplace_back(p);
    return false;
  });
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->text, ANSWER_TEXT);
  EXPECT_EQ(pieces, standin::split_pieces(ANSWER_TEXT));
  // The usage count reported must equal the number of streamed pieces.
  EXPECT_EQ(reply->completion_tokens, pieces.size());
  EXPECT_GT(reply->prompt_tokens, 0u);
  const auto requests = standin.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  // The system text is pasted in raw because it needs no escaping. The user text goes through
  // dump(), which adds the quotes and escapes its newlines.
  EXPECT_EQ(requests[0]["body"],
            R"({"max_tokens":1024,"messages":[{"content":")" +
                nlohmann::json(ANSWER_SYSTEM).get<std::string>() +
                R"(","role":"system"},{"content":)" + nlohmann::json(ANSWER_USER).dump() +
                R"(,"role":"user"}],"stream":true,"stream_options":{"include_usage":true},)"
                R"("temperature":1.0,"top_k":64,"top_p":0.949999988079071})");
}

TEST_F(ClientIntegration, UsageStylesAndEndings) {
  struct Case {
    const char* name;
    nlohmann::json knobs;
    bool counted;
  };
  // counted false means the stream had no usage, so both token counts stay at zero. The text must
  // be whole in every case, with or without an end marker.
  const Case cases[] = {
      {"usage in its own chunk", {{"usage_style", "separate"}}, true},
      {"usage in the finish chunk", {{"usage_style", "in_finish"}}, true},
      {"no usage", {{"usage_style", "none"}}, false},
      {"end marker without blank", {{"done_line", "data:[DONE]"}}, true},
      {"stream ends without end marker", {{"done_line", ""}}, true},
      {"comments and event lines", {{"inject_lines", {": ping", "event: message", ""}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's process is stopped first, because start replaces it with a new one.
    process.reset();
    ASSERT_NO_FATAL_FAILURE(start(c.knobs, true));
    auto reply = chatter().chat_stream(answer_messages(), ANSWER_SAMPLING,
                                       [](std::string_view) { return false; });
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->text, ANSWER_TEXT);
    EXPECT_EQ(reply->completion_tokens > 0, c.counted);
    EXPECT_EQ(reply->prompt_tokens > 0, c.counted);
  }
}

TEST_F(ClientIntegration, StopFromTheCallbackKeepsThatPiece) {
  ASSERT_NO_FATAL_FAILURE(start({{"token_delay_ms", 50}}, true));
  int calls = 0;
  // Returning true after the first piece stops the stream. That piece stays in the text and no
  // further callback is made.
  auto reply = chatter().chat_stream(answer_messages(), ANSWER_SAMPLING, [&](std::string_view) {
    ++calls;
    return true;
  });
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->text, "Fakturan");
  EXPECT_EQ(calls, 1);
}

TEST_F(ClientIntegration, StopConditionEndsAStalledStream) {
  // Ten minutes per piece: only the stop condition can end this in time.
  ASSERT_NO_FATAL_FAILURE(start({{"token_delay_ms", 600000}}, true));
  const auto asked = std::chrono::steady_clock::now();
  // With ten minutes between pieces, none arrives before the 300 ms stop. An early stop is still a
  // success, with empty text.
  auto reply = chatter().chat_stream_until(
      answer_messages(), ANSWER_SAMPLING, [](std::string_view) { return false; },
      [&] { return std::chrono::steady_clock::now() - asked > 300ms; });
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->text, "");
}

// Counts the entries of /proc/self/fd. The iterator's own descriptor is counted on every call, so
// two counts can be compared.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(ClientIntegration, ExceptionFromTheCallbackReachesTheCallerAndClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(start({}, true));
  const auto client = chatter();
  // Counted with the transport's kept connection open, as it is after every request.
  ASSERT_TRUE(client.chat_stream(answer_messages(), ANSWER_SAMPLING, {}));
  const auto before = open_descriptors();
  // An exception from the piece callback must reach the caller unchanged as std::runtime_error.
  EXPECT_THROW((void)client.chat_stream(
                   answer_messages(), ANSWER_SAMPLING,
                   [](std::string_view) -> bool { throw std::runtime_error("from the caller"); }),
               std::runtime_error);
  // The same holds for an exception from the stop check, here with no piece callback at all.
  EXPECT_THROW((void)client.chat_stream_until(
                   answer_messages(), ANSWER_SAMPLING, {},
                   []() -> bool { throw std::runtime_error("from the stop check"); }),
               std::runtime_error);
  // The server is still there for the next request, which keeps its connection again.
  EXPECT_TRUE(client.chat_stream(answer_messages(), ANSWER_SAMPLING, {}));
  // An equal count after the final request means the two requests that threw left no descriptor
  // open.
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ClientIntegration, StreamFailures) {
  // The page is 413 bytes, and the error is expected to keep only its first 300.
  const std::string page = "<html>" + std::string(400, 'x') + "</html>";
  struct Case {
    const char* name;
    nlohmann::json knobs;
    std::string text;
  };
  const Case cases[] = {
      {"cut mid-way", {{"cut_after_pieces", 2}}, "fel vid anrop till modellmotorn: "},
      {"server error mid-way",
       {{"error_after_pieces", 2}},
       R"(fel vid anrop till modellmotorn: HTTP 500: {"error":{"code":500,"message":"The model)"},
      {"invalid UTF-8",
       {{"invalid_utf8", true}},
       "fel vid anrop till modellmotorn: svaret innehöll ogiltig UTF-8"},
      {"malformed data line",
       {{"inject_lines", {"data: {"}}},
       "oväntat svar från modellmotorn: ogiltig SSE-data: "},
      {"HTTP error",
       {{"responses", {{"/v1/chat/completions", {{"status", 503}, {"body", page}}}}}},
       "fel vid anrop till modellmotorn: HTTP 503: " + page.substr(0, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process.reset();
    ASSERT_NO_FATAL_FAILURE(start(c.knobs, true));
    auto reply = chatter().chat_stream(answer_messages(), ANSWER_SAMPLING,
                                       [](std::string_view) { return false; });
    EXPECT_THAT(reply, HasErrorText(::testing::StartsWith(c.text)));
  }
}

TEST_F(ClientIntegration, DescribeImage) {
  ASSERT_NO_FATAL_FAILURE(start({}, true));
  const std::string prompt =
      std::string(standin::DESCRIBE_PROMPT_PREFIX) + " för någon som inte kan se den.";
  // The 40-byte image gets "INGEN" and the 2000-byte one a description, both from the standin; the
  // two sizes select its replies.
  auto tiny = chatter().describe_image(Bytes(40, 7), "image/png", prompt);
  ASSERT_TRUE(tiny) << tiny.error().text();
  EXPECT_EQ(*tiny, "INGEN");
  auto big = chatter().describe_image(Bytes(2000, 7), "image/jpeg", prompt);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_THAT(*big, ::testing::StartsWith("Bilden (image/jpeg, 2000 byte)"));
  const auto requests = standin.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  // requests[1] is the JPEG request. 0.2f widened to double prints as 0.20000000298023224.
  EXPECT_THAT(requests[1]["body"].get<std::string>(),
              ::testing::EndsWith(R"(,"type":"image_url"}],"role":"user"}],"stream":true,)"
                                  R"("stream_options":{"include_usage":true},)"
                                  R"("temperature":0.20000000298023224,"top_k":64,)"
                                  R"("top_p":0.949999988079071})"));
}

TEST_F(ClientIntegration, EachServerServesOnlyItsRole) {
  // A server started for one role answers the other role's endpoint with HTTP 501.
  ASSERT_NO_FATAL_FAILURE(start({}, false));
  EXPECT_THAT(chatter().chat_stream(answer_messages(), ANSWER_SAMPLING, {}),
              HasErrorText(::testing::StartsWith("fel vid anrop till modellmotorn: HTTP 501: ")));
  process.reset();
  ASSERT_NO_FATAL_FAILURE(start({}, true));
  EXPECT_THAT(embedder().embed_documents({"x"}),
              HasErrorText(::testing::StartsWith("fel vid anrop till modellmotorn: HTTP 501: ")));
}

TEST_F(ClientIntegration, DeadServerFailsWithHttp) {
  ASSERT_NO_FATAL_FAILURE(start({}, false));
  auto client = embedder();
  // The client is built while the process is running, then the process is stopped. The request
  // fails at the HTTP level, with the Http kind.
  process.reset();
  EXPECT_THAT(client.embed_documents({"x"}), FailsWith<RuntimeError::Http>());
}

}  // namespace
}  // namespace tavro
