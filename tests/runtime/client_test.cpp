#include "core/runtime/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/embeddings_reply.hpp"
#include "core/runtime/model_http.hpp"
#include "core/runtime/request_bodies.hpp"
#include "core/runtime/stream_reply.hpp"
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
  std::size_t piece_size = 1;
  std::optional<std::string> fail_after;
  std::vector<platform::HttpRequest> seen;

  std::expected<platform::HttpOutcome, platform::HttpError> send(
      const platform::HttpRequest& request, const platform::BodySink& sink,
      const platform::StopCheck& stop) override {
    seen.push_back(request);
    for (std::size_t at = 0; at < body.size(); at += piece_size) {
      if (stop && stop()) return platform::HttpOutcome{status, true};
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

TEST(RequestBodies, EmbeddingsBodyHasSortedMembers) {
  EXPECT_EQ(embeddings_request_body({"första", "b\nc"}),
            R"({"input":["första","b\nc"],"model":"embedding"})");
  // Invalid UTF-8 is replaced, never thrown on.
  EXPECT_EQ(embeddings_request_body({"a\xff"}),
            "{\"input\":[\"a\xef\xbf\xbd\"],\"model\":\"embedding\"}");
}

TEST(RequestBodies, ChatBodyWidensFloatsAndSortsMembers) {
  const auto body = chat_request_body({chat_message_system("Sys"), chat_message_user("Hej")},
                                      SamplingParams{0.2f, 0.95f, 64, 500});
  EXPECT_EQ(
      body,
      R"({"max_tokens":500,"messages":[{"content":"Sys","role":"system"},)"
      R"({"content":"Hej","role":"user"}],"stream":true,"stream_options":{"include_usage":true},)"
      R"("temperature":0.20000000298023224,"top_k":64,"top_p":0.949999988079071})");
}

TEST(RequestBodies, NonFiniteSamplingIsNull) {
  const auto body =
      chat_request_body({}, SamplingParams{std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::infinity(), 0, 1});
  EXPECT_THAT(body, ::testing::HasSubstr(R"("temperature":null,"top_k":0,"top_p":null)"));
}

TEST(RequestBodies, ImagesBecomeContentParts) {
  ChatMessage message{
      "user", "", {ImageData{{'a', 'b', 'c'}, "image/png"}, ImageData{{0xff}, "image/gif"}}};
  EXPECT_EQ(
      chat_messages_json({message}),
      R"([{"content":[{"text":"","type":"text"},)"
      R"({"image_url":{"url":"data:image/png;base64,YWJj"},"type":"image_url"},)"
      R"({"image_url":{"url":"data:image/gif;base64,/w=="},"type":"image_url"}],"role":"user"}])");
}

TEST(ParseStreamLine, Cases) {
  using Kind = StreamEvent::Kind;
  struct Case {
    const char* name;
    std::string line;
    StreamEvent expected;
  };
  const Case cases[] = {
      {"empty line", "", {}},
      {"comment", ": ping", {}},
      {"event line", "event: message", {}},
      {"done", "data: [DONE]", {Kind::Done, {}, 0, 0}},
      {"done without blank", "data:[DONE]", {Kind::Done, {}, 0, 0}},
      {"done with unicode blanks", "data:\xc2\xa0[DONE]\xe2\x80\x83", {Kind::Done, {}, 0, 0}},
      {"token", R"(data: {"choices":[{"delta":{"content":"Hej"}}]})", {Kind::Token, "Hej", 0, 0}},
      {"empty content", R"(data: {"choices":[{"delta":{"content":""}}]})", {}},
      {"role chunk", R"(data: {"choices":[{"delta":{"role":"assistant","content":null}}]})", {}},
      {"usage",
       R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7}})",
       {Kind::Usage, {}, 12, 7}},
      {"usage low 32 bits",
       R"(data: {"usage":{"prompt_tokens":4294967297,"completion_tokens":-1}})",
       {Kind::Usage, {}, 1, 0}},
      {"usage not integers",
       R"(data: {"usage":{"prompt_tokens":1.5,"completion_tokens":"3"}})",
       {Kind::Usage, {}, 0, 0}},
      {"token wins over usage",
       R"(data: {"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1}})",
       {Kind::Token, "x", 0, 0}},
      {"not an object", "data: [1,2]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = parse_stream_line(c.line);
    ASSERT_TRUE(event.has_value()) << event.error().text();
    EXPECT_EQ(*event, c.expected);
  }
}

TEST(ParseStreamLine, BrokenJsonIsAProtocolError) {
  auto event = parse_stream_line("data: {");
  EXPECT_THAT(event, FailsWith<RuntimeError::Protocol>());
  EXPECT_THAT(
      event,
      HasErrorText(::testing::StartsWith("oväntat svar från modellmotorn: ogiltig SSE-data: ")));
}

TEST(CheckHttpStatus, Only200Passes) {
  EXPECT_TRUE(check_http_status(200, "x"));
  EXPECT_THAT(check_http_status(204, ""),
              HasErrorText("fel vid anrop till modellmotorn: HTTP 204: "));
  // 300 characters, not bytes: "å" is two bytes.
  const std::string page = std::string(299, 'x') + "åäö" + std::string(50, 'y');
  EXPECT_THAT(
      check_http_status(503, page),
      HasErrorText("fel vid anrop till modellmotorn: HTTP 503: " + std::string(299, 'x') + "å"));
  EXPECT_THAT(check_http_status(500, "\xff\xfe"),
              HasErrorText("fel vid anrop till modellmotorn: HTTP 500: "));
}

TEST(ParseEmbeddingsReply, SortsByIndexStably) {
  auto vectors = parse_embeddings_reply(
      R"({"model":"m","data":[{"index":1,"embedding":[1,2],"object":"embedding"},)"
      R"({"embedding":[0.5,-1e-3],"index":0,"extra":{"a":[1,{"b":2}]}},{"index":1,"embedding":[3]}]})",
      3);
  ASSERT_TRUE(vectors) << vectors.error().text();
  EXPECT_THAT(*vectors,
              ElementsAre(ElementsAre(0.5f, -0.001f), ElementsAre(1.0f, 2.0f), ElementsAre(3.0f)));
}

TEST(ParseEmbeddingsReply, SkipsUnknownMembersOfAnyShape) {
  auto vectors = parse_embeddings_reply(
      R"( {"usage":{"n":[1,-2.5e+3,true,false,null,"\u00e5\"\\"]},"data":[)"
      "\n{\"object\":\"embedding\",\"\\u0069ndex\":0,\"embedding\":[ -0.0 , 1E2,3.25e-1 ]}],"
      R"("model":"sm\u00e5"} )",
      1);
  ASSERT_TRUE(vectors) << vectors.error().text();
  EXPECT_THAT(*vectors, ElementsAre(ElementsAre(-0.0f, 100.0f, 0.325f)));
}

TEST(ParseEmbeddingsReply, Failures) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t count;
    std::string text;  // the start of the message; empty: only the case is checked
  };
  const std::string deep =
      R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"data":[]})";
  const Case cases[] = {
      {"count mismatch", R"({"data":[{"index":0,"embedding":[1]}]})", 2,
       "väntade 2 vektorer, fick 1"},
      {"missing data", R"({"object":"list"})", 0, "missing field `data`"},
      {"missing index", R"({"data":[{"embedding":[1]}]})", 1, "missing field `index`"},
      {"missing embedding", R"({"data":[{"index":0}]})", 1, "missing field `embedding`"},
      {"negative index", R"({"data":[{"index":-1,"embedding":[1]}]})", 1, ""},
      {"fractional index", R"({"data":[{"index":1.0,"embedding":[1]}]})", 1, ""},
      {"string index", R"({"data":[{"index":"0","embedding":[1]}]})", 1, ""},
      {"string in vector", R"({"data":[{"index":0,"embedding":["1"]}]})", 1, ""},
      {"number out of range", R"({"data":[{"index":0,"embedding":[1e400]}]})", 1,
       "number out of range"},
      {"leading zero", R"({"data":[{"index":0,"embedding":[01]}]})", 1, ""},
      {"bare minus", R"({"data":[{"index":0,"embedding":[-]}]})", 1, "invalid number"},
      {"NaN", R"({"data":[{"index":0,"embedding":[NaN]}]})", 1, ""},
      {"data not array", R"({"data":{}})", 0, ""},
      {"not json", "<html>", 1, ""},
      {"truncated", R"({"data":[{"index":0,"embedding":[1,)", 1, "EOF while parsing"},
      {"top level array", "[]", 0, ""},
      {"trailing characters", R"({"data":[]} x)", 0, "trailing characters"},
      {"bad escape", R"({"m":"\q","data":[]})", 0, "invalid escape"},
      {"string not UTF-8", "{\"m\":\"\xff\",\"data\":[]}", 0, "invalid unicode"},
      {"control character in string", "{\"m\":\"a\nb\",\"data\":[]}", 0, "control character"},
      {"nesting too deep", deep, 0, "recursion limit exceeded"},
      {"empty", "", 0, "EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_embeddings_reply(c.body, c.count);
    EXPECT_THAT(result, FailsWith<RuntimeError::Protocol>());
    if (!c.text.empty()) {
      EXPECT_THAT(result,
                  HasErrorText(::testing::StartsWith("oväntat svar från modellmotorn: " + c.text)));
    }
  }
}

TEST(ChatStream, ReadsPiecesAcrossAnyChunkBoundaries) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->body =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n" + token_line("Hej") +
      ": keep-alive\n" + token_line(" v\xc3\xa4rlden") +
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n"
      "data: [DONE]";  // the last line without its line break still counts
  for (const std::size_t size : {1, 3, 7, 4096}) {
    SCOPED_TRACE(size);
    transport->piece_size = size;
    std::vector<std::string> pieces;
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
  EXPECT_EQ(request.connect_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(request.total_timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(request.idle_timeout, std::chrono::milliseconds(300'000));
  EXPECT_THAT(request.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                   "Authorization", "Bearer key")));
}

TEST(ChatStream, BrokenTransferDropsWhatWasGathered) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->body = token_line("Hej");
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
  auto reply = client.chat_stream_until(
      {}, {}, [](std::string_view) { return false; }, [&] { return ++calls > 0; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "");
}

TEST(DescribeImage, TrimsTheReplyAndIgnoresUsage) {
  auto transport = std::make_shared<ScriptedTransport>();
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
  auto vectors = client.embed_documents({});
  ASSERT_TRUE(vectors);
  EXPECT_TRUE(vectors->empty());
  EXPECT_TRUE(transport->seen.empty());
}

TEST(EmbedDocuments, ReplyOverTheLimitIsAProtocolError) {
  auto transport = std::make_shared<ScriptedTransport>();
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
  ASSERT_TRUE(client.embed_query(" Två\nrader "));
  EXPECT_EQ(
      transport->seen.back().body,
      R"({"input":["Instruct: Given a question, retrieve passages from documents that answer the )"
      R"(question\nQuery:  Två\nrader "],"model":"embedding"})");
}

}  // namespace
}  // namespace tavro
