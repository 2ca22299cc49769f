// Cancelling an answer against the real chat client and the stand-in: a stalled server
// must not hold the answer until a piece arrives to see the flag, and a cancel that
// ends the request before the server has answered at all is a cancelled answer, not a
// failure to retry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/answer/answer.hpp"
#include "core/runtime/server.hpp"
#include "tests/support/library.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/standin.hpp"

namespace tavro {
namespace {

using ::testing::IsEmpty;

TEST(StalledAnswer, CancellingEndsItBeforeAnyPieceArrives) {
  testing::StandinServer standin;
  // Far longer than any test may take: only the stop check can end the stream.
  standin.configure({{"token_delay_ms", 600'000}});
  auto server = start_server(standin.params(true), false);
  ASSERT_TRUE(server) << server.error().text();

  testing::TestLibrary library;
  library.engine->set_chat_client(
      std::make_shared<ServerChatClient>(server->port(), server->api_key()));
  EngineLanguageModel model(library.engine);
  auto app = std::make_shared<testing::RecordingApp>();
  AnswerProgress progress(EventSink(app), library.service);
  SearchHit hit;
  hit.title = "Avtal";
  hit.text = "Fakturan ska betalas inom 30 dagar.";

  std::thread cancel([&] {
    // Cancel once the request is on its way; the stand-in then sits before its first piece.
    while (standin.requests_to("/v1/chat/completions").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    library.service.cancel_answer = true;
  });
  const auto answer =
      answer_from_hits(model, "När ska fakturan betalas?", {}, AnswerRequest{}, {hit}, progress);
  cancel.join();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(progress.cancelled);
  EXPECT_EQ(answer->text, "");
  EXPECT_THAT(app->payloads(), IsEmpty());
}

TEST(CancelledAnswer, ACancelBeforeTheServerRepliesIsNoFailure) {
  testing::StandinServer standin;
  auto server = start_server(standin.params(true), false);
  ASSERT_TRUE(server) << server.error().text();
  testing::TestLibrary library;
  library.engine->set_chat_client(
      std::make_shared<ServerChatClient>(server->port(), server->api_key()));
  EngineLanguageModel model(library.engine);
  auto app = std::make_shared<testing::RecordingApp>();
  AnswerProgress progress(EventSink(app), library.service);
  SearchHit hit;
  hit.title = "Avtal";
  hit.text = "Fakturan ska betalas inom 30 dagar.";

  library.service.cancel_answer = true;
  const auto answer =
      answer_from_hits(model, "När ska fakturan betalas?", {}, AnswerRequest{}, {hit}, progress);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(progress.cancelled);
  EXPECT_EQ(answer->text, "");
  EXPECT_LE(standin.requests_to("/v1/chat/completions").size(), 1u);
}

}  // namespace
}  // namespace tavro
