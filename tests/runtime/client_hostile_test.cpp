// The model-server clients against scripted loopback servers that misbehave: replies
// far larger than the batch, endless lines, silence, and a 200 with nothing in it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/runtime/client.hpp"
#include "core/runtime/stream_reply.hpp"
#include "tests/support/hostile_server.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::FailsWith;
using testing::HasErrorText;
using testing::HostileScript;
using testing::HostileServer;
using testing::HostileStep;
using testing::http_head;
using testing::http_response;

const ClientOptions SHORT_IDLE{2s, nullptr};

// Runs `call` on a thread of its own; see finish_or_stop.
template <class F>
auto guarded(HostileServer& server, F call) -> decltype(call()) {
  // std::launch::async starts the call on a new thread at once instead of deferring it to the
  // first get, so the call can run while finish_or_stop waits on it.
  auto pending = std::async(std::launch::async, std::move(call));
  return testing::finish_or_stop(pending, server);
}

// Every client built here talks to the scripted server's port through the curl transport. The key
// is a fixed string that the scripted server never checks in these tests.
ServerEmbeddingClient embedder(const HostileServer& server, ClientOptions options = SHORT_IDLE) {
  return ServerEmbeddingClient(server.port(), "key", default_embedding_profile(),
                               platform::curl_transport(), std::move(options));
}

ServerChatClient chatter(const HostileServer& server, ClientOptions options = SHORT_IDLE) {
  return ServerChatClient(server.port(), "key", platform::curl_transport(), std::move(options));
}

// One user message with default sampling and no piece callback, so only the returned reply or
// error is looked at.
std::expected<ChatReply, RuntimeError> ask(const ServerChatClient& client) {
  return client.chat_stream({chat_message_user("Hej")}, {}, {});
}

TEST(HostileEmbeddings, ManySmallItemsFailAtTheFirstPastTheBatch) {
  // 50 000 items of a few bytes each, where two were asked for: the reading must stop
  // at the third, at the column where it begins, not gather them all first.
  const std::string item = R"({"index":0,"embedding":[]})";
  std::string body = R"({"data":[)";
  // Every item carries index 0 and an empty vector. The failure expected here comes from the count
  // of items, so their contents do not matter.
  for (int i = 0; i < 50'000; ++i) body += (i == 0 ? "" : ",") + item;
  body += "]}";
  // One step sends the whole 200 reply. The client has to stop reading while the server is still
  // sending.
  HostileServer server({HostileStep::send(http_response(200, "application/json", body))});
  // Offset of the third item's opening brace, plus one for a 1-based column: the prefix is 9 bytes
  // and each item is 26 bytes plus its comma, so 9 + 2 × 27 + 1 = 64.
  const std::size_t third = std::string(R"({"data":[)").size() + 2 * (item.size() + 1) + 1;
  EXPECT_THAT(guarded(server,
                      [&] {
                        return embedder(server).embed_documents({"a", "b"});
                      }),
              HasErrorText(fmt::format("oväntat svar från modellmotorn: väntade 2 vektorer, fick "
                                       "minst 3 (rad 1, kolumn {})",
                                       third)));
}

TEST(HostileChat, EndlessLineIsAProtocolError) {
  // 8 MiB without a line break, then silence.
  HostileServer server(
      {HostileStep::send(http_head(200, {"Connection: close"}, std::nullopt) + "data: {\"x\":\""),
       HostileStep::repeat(std::string(4096, 'x'), 2048), HostileStep::hold()});
  // The reply repeats 4096 × 2048 = 8 MiB, eight times the 1048576-byte line limit. The silence
  // that follows (hold) would otherwise end at the idle limit, so the line-length text proves the
  // limit fired first.
  EXPECT_THAT(guarded(server, [&] { return ask(chatter(server)); }),
              HasErrorText("oväntat svar från modellmotorn: en rad i strömmen är längre än "
                           "1048576 byte"));
}

TEST(HostileChat, A200WithoutDataLinesIsAProtocolError) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> text;  // the reply text; none: the protocol failure
  };
  // An empty string in text means success with no reply text, which differs from nullopt. An end
  // marker alone, or a single data piece without one, is a valid stream; anything without a data:
  // line is not.
  const Case cases[] = {
      {"empty body", "", std::nullopt},
      {"comments and events only", ": ping\nevent: message\n\nretry: 10\n", std::nullopt},
      {"a page instead of a stream", "<html>Laddar</html>", std::nullopt},
      {"only the end marker", "data: [DONE]\n\n", ""},
      {"a piece and no end marker", "data: {\"choices\":[{\"delta\":{\"content\":\"Hej\"}}]}\n\n",
       "Hej"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, because the script is used up by one request.
    HostileServer server({HostileStep::send(http_response(200, "text/event-stream", c.body))});
    auto reply = guarded(server, [&] { return ask(chatter(server)); });
    if (c.text) {
      // The streamed message is only evaluated when the assertion fails, that is when reply holds
      // an error.
      ASSERT_TRUE(reply.has_value()) << reply.error().text();
      EXPECT_EQ(reply->text, *c.text);
    } else {
      EXPECT_THAT(reply, HasErrorText("oväntat svar från modellmotorn: svaret innehöll ingen "
                                      "data:-rad"));
    }
  }
  // describe_image reads the same stream.
  HostileServer server({HostileStep::send(http_response(200, "text/event-stream", ": ping\n"))});
  // A one-byte image is enough here: only the failure kind of the reply stream is checked, not the
  // request.
  EXPECT_THAT(
      guarded(server, [&] { return chatter(server).describe_image(Bytes{1}, "image/png", "?"); }),
      FailsWith<RuntimeError::Protocol>());
}

TEST(HostileServers, SilenceEndsEveryModelRequestAtTheIdleLimit) {
  // Silence before any response, and silence after a 200 head, must both end at the idle limit.
  const HostileScript scripts[] = {
      {HostileStep::hold()},
      {HostileStep::send(http_head(200, {"Connection: close"}, std::nullopt)), HostileStep::hold()},
  };
  for (const auto& script : scripts) {
    HostileServer server(script);
    // 300 ms keeps each case short while leaving room for the limit to be measured.
    const ClientOptions options{300ms, nullptr};
    // At once: each waits out its own limit.
    auto documents = std::async(std::launch::async,
                                [&] { return embedder(server, options).embed_documents({"a"}); });
    auto query =
        std::async(std::launch::async, [&] { return embedder(server, options).embed_query("a"); });
    // All three requests run at once against the same silent server. Each counts down its own
    // limit, so all three should fail with the same text after about 300 ms.
    auto chat = std::async(std::launch::async, [&] { return ask(chatter(server, options)); });
    const auto text = "fel vid anrop till modellmotorn: ingen data från servern på 300 ms";
    // The futures are waited on in turn, but the requests are already running side by side, so
    // this order adds no delay.
    EXPECT_THAT(testing::finish_or_stop(documents, server), HasErrorText(text));
    EXPECT_THAT(testing::finish_or_stop(query, server), HasErrorText(text));
    EXPECT_THAT(testing::finish_or_stop(chat, server), HasErrorText(text));
  }
}

TEST(HostileServers, TheServerStopFlagEndsAStalledRequest) {
  HostileServer server({HostileStep::hold()});
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // With the full model idle limit, only the shared flag can end these requests within the test.
  const ClientOptions options{MODEL_IDLE_TIMEOUT, stopped};
  auto embedding = std::async(std::launch::async,
                              [&] { return embedder(server, options).embed_documents({"a"}); });
  auto chat = std::async(std::launch::async, [&] { return ask(chatter(server, options)); });
  // Waiting until both requests have reached the server ensures the flag is set while they are in
  // flight, not before they are sent.
  EXPECT_TRUE(testing::wait_until([&] { return server.requests().size() >= 2; },
                                  "both requests reach the server"));
  // One store through the shared flag ends both stalled requests, the embedding and the chat.
  stopped->store(true);
  const auto text =
      "fel vid anrop till modellmotorn: förfrågan avbröts eftersom modellmotorn stoppades";
  EXPECT_THAT(testing::finish_or_stop(embedding, server), HasErrorText(text));
  EXPECT_THAT(testing::finish_or_stop(chat, server), HasErrorText(text));
}

}  // namespace
}  // namespace tavro
