/*
 * Tests for the chat and embedding clients that need no network. ScriptedTransport stands in for
 * the HTTP layer: it records each request and hands a fixed status and body to the client's sink
 * in pieces of a chosen size. Changing that size moves the chunk boundaries through the middle of
 * lines, JSON and multi-byte characters. The tests check stream parsing, stop conditions, cutting
 * of error pages, the embedding reply limit and the exact request bytes.
 */
#include "core/runtime/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using testing::HasErrorText;

// A transport that answers every request with a scripted status and body, handed to
// the sink in pieces of `piece_size` bytes, and then fails when `fail_after` is set.
class ScriptedTransport : public platform::HttpTransport {
 public:
  long status = 200;
  std::string body;
  // The size of each piece given to the sink. It must be nonzero whenever body is not empty, or
  // the loop never advances.
  std::size_t piece_size = 1;
  // When set, this error is returned after the whole body has been delivered, as a transfer that
  // breaks off at the end.
  std::optional<std::string> fail_after;
  // A copy of every request sent, which the tests read back afterwards.
  std::vector<platform::HttpRequest> seen;

  std::expected<platform::HttpOutcome, platform::HttpError> send(
      const platform::HttpRequest& request, const platform::BodySink& sink,
      const platform::StopCheck& stop) override {
    seen.push_back(request);
    for (std::size_t at = 0; at < body.size(); at += piece_size) {
      // The stop check runs before each piece. The second field of the outcome is true on both
      // early exits and false only when the whole body was handed over.
      if (stop && stop()) return platform::HttpOutcome{status, true};
      // A sink that returns false ends the transfer at once.
      if (!sink(status, std::string_view(body).substr(at, piece_size))) {
        return platform::HttpOutcome{status, true};
      }
    }
    if (fail_after) return std::unexpected(platform::HttpError{*fail_after});
    return platform::HttpOutcome{status, false};
  }
};

std::string token_line(const std::string& piece) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + piece + "\"},\"index\":0}]}\n\n";
}

TEST(ChatStream, ReadsPiecesAcrossAnyChunkBoundaries) {
  auto transport = std::make_shared<ScriptedTransport>();
  // The body mixes CRLF endings, a delta with only a role, a comment line, a two-byte UTF-8
  // character, a usage-only chunk and a final line with no break. Piece sizes 1, 3 and 7 split
  // these at different places.
  transport->body =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n" + token_line("Hej") +
      ": keep-alive\n" + token_line(" v\xc3\xa4rlden") +
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n"
      "data: [DONE]";  // the last line without its line break still counts
  for (const std::size_t size : {1, 3, 7, 4096}) {
    SCOPED_TRACE(size);
    transport->piece_size = size;
    std::vector<std::string> pieces;
    // Port 1 only ends up in the URL; the scripted transport never connects anywhere.
    ServerChatClient client(1, "key", transport);
    auto reply = client.chat_stream({chat_message_user("x")}, {}, [&](std::string_view p) {
      pieces.emplace_back(p);
      return false;
    });
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->text, "Hej v\xc3\xa4rlden");
    EXPECT_THAT(pieces, ElementsAre("Hej", " v\xc3\xa4rlden"));
    EXPECT_EQ(reply->prompt_tokens, 5u);
    EXPECT_EQ(reply->completion_tokens, 2u);
  }
  const auto& request = transport->seen.back();
  EXPECT_EQ(request.url, "http://127.0.0.1:1/v1/chat/completions");
  EXPECT_TRUE(request.no_proxy);
  // These are the client's defaults: a 3 s connect limit, no total limit (0), and a 300 s idle
  // limit.
  EXPECT_EQ(request.connect_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(request.total_timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(request.idle_timeout, std::chrono::milliseconds(300'000));
  EXPECT_THAT(request.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                   "Authorization", "Bearer key")));
}

TEST(ChatStream, BrokenTransferDropsWhatWasGathered) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->body = token_line("Hej");
  // The piece arrives in full before the failure, and the error still replaces it: gathered text
  // is not returned.
  transport->fail_after = "transfer closed with outstanding read data remaining";
  ServerChatClient client(1, "key", transport);
  auto reply = client.chat_stream({}, {}, [](std::string_view) { return false; });
  EXPECT_THAT(
      reply,
      HasErrorText(
          "fel vid anrop till modellmotorn: transfer closed with outstanding read data remaining"));
}

TEST(ChatStream, StopConditionEndsTheStreamKeepingWhatArrived) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->body = token_line("a") + token_line("b") + token_line("c");
  transport->piece_size = 4096;
  ServerChatClient client(1, "key", transport);
  int calls = 0;
  // The stop check is true on its first call, before the single 4096-byte piece is handed over, so
  // nothing is read. The call still succeeds.
  auto reply = client.chat_stream_until(
      {}, {}, [](std::string_view) { return false; }, [&] { return ++calls > 0; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "");
}

TEST(DescribeImage, TrimsTheReplyAndIgnoresUsage) {
  auto transport = std::make_shared<ScriptedTransport>();
  // The content is a space, an escaped newline and a space, so trimming leaves nothing. The usage
  // line has no choices and adds nothing.
  transport->body = token_line(" \\n ") + "data: {\"usage\":{\"prompt_tokens\":5}}\n";
  ServerChatClient client(1, "key", transport);
  auto text = client.describe_image(Bytes{1, 2, 3}, "image/png", "Beskriv");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  EXPECT_THAT(
      transport->seen.back().body,
      ::testing::HasSubstr(
          R"("max_tokens":500,"messages":[{"content":[{"text":"Beskriv","type":"text"},)"
          R"({"image_url":{"url":"data:image/png;base64,AQID"},"type":"image_url"}],"role":"user"}])"));
}

TEST(EmbedDocuments, NoTextsSendNoRequest) {
  auto transport = std::make_shared<ScriptedTransport>();
  ServerEmbeddingClient client(1, "key", default_embedding_profile(), transport);
  // An empty list is answered at once with no vectors and no request.
  auto vectors = client.embed_documents({});
  ASSERT_TRUE(vectors);
  EXPECT_TRUE(vectors->empty());
  EXPECT_TRUE(transport->seen.empty());
}

TEST(EmbedDocuments, ReplyOverTheLimitIsAProtocolError) {
  auto transport = std::make_shared<ScriptedTransport>();
  // The JSON never closes and runs past EMBEDDING_REPLY_LIMIT. It comes in 1 MiB pieces, so the
  // limit is crossed mid-read.
  transport->body =
      R"({"data":[{"index":0,"embedding":[)" + std::string(EMBEDDING_REPLY_LIMIT, '1');
  transport->piece_size = 1 << 20;
  ServerEmbeddingClient client(1, "key", default_embedding_profile(), transport);
  EXPECT_THAT(client.embed_documents({"a"}), FailsWith<RuntimeError::Protocol>());
}

TEST(HttpErrors, LongPageCutInsideACharacterStillShowsItsStart) {
  // Far over what is kept of an error page, with "å" (two bytes) across every cut.
  std::string page = "x";
  for (int i = 0; i < 40000; ++i) page += "å";
  std::string shown = "x";
  for (int i = 0; i < 299; ++i) shown += "å";
  const std::string expected = "fel vid anrop till modellmotorn: HTTP 503: " + shown;
  for (const std::size_t size : {1, 4096, 16384, 1 << 20}) {
    SCOPED_TRACE(size);
    auto transport = std::make_shared<ScriptedTransport>();
    transport->status = 503;
    transport->body = page;
    transport->piece_size = size;
    ServerChatClient chat(1, "key", transport);
    EXPECT_THAT(chat.chat_stream({}, {}, {}), HasErrorText(expected));
    ServerEmbeddingClient embedder(1, "key", default_embedding_profile(), transport);
    EXPECT_THAT(embedder.embed_documents({"a"}), HasErrorText(expected));
  }
}

TEST(HttpErrors, ErrorPageThatBreaksOffCountsAsEmpty) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->status = 503;
  // A body that breaks off is dropped entirely, leaving nothing after "HTTP 503: ".
  transport->body = "Laddar modellen";
  transport->fail_after = "transfer closed with outstanding read data remaining";
  ServerChatClient chat(1, "key", transport);
  EXPECT_THAT(chat.chat_stream({}, {}, {}),
              HasErrorText("fel vid anrop till modellmotorn: HTTP 503: "));
  ServerEmbeddingClient embedder(1, "key", default_embedding_profile(), transport);
  EXPECT_THAT(embedder.embed_documents({"a"}),
              HasErrorText("fel vid anrop till modellmotorn: HTTP 503: "));
}

TEST(EmbedQuery, SendsTheQuestionInsideTheInstruction) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->body = R"({"data":[{"index":0,"embedding":[1]}]})";
  transport->piece_size = 4096;
  ServerEmbeddingClient client(1, "key", default_embedding_profile(), transport);
  // The leading and trailing spaces and the newline are kept, so "Query: " and " Två" join with
  // two spaces.
  ASSERT_TRUE(client.embed_query(" Två\nrader "));
  EXPECT_EQ(
      transport->seen.back().body,
      R"({"input":["Instruct: Given a question, retrieve passages from documents that answer the )"
      R"(question\nQuery:  Två\nrader "],"model":"embedding"})");
}

}  // namespace
}  // namespace tavro
