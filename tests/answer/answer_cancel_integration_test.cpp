// Cancelling an answer against the real chat client and the stand-in: a stalled server
// must not hold the answer until a piece arrives to see the flag, and a cancel that
// ends the request before the server has answered at all is a cancelled answer, not a
// failure to retry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/answer/answer.hpp"
#include "core/runtime/server.hpp"
#include "tests/support/library.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

using ::testing::IsEmpty;

// The real chat client on a stand-in started with `knobs`, and one source to answer from.
class CancelledAnswer : public ::testing::Test {
 protected:
  void start(nlohmann::json knobs) {
    standin_.configure(std::move(knobs));
    auto server = start_server(standin_.params(true), false);
    ASSERT_TRUE(server) << server.error().text();
    server_.emplace(std::move(*server));
    library_.engine->set_chat_client(
        std::make_shared<ServerChatClient>(server_->port(), server_->api_key()));
  }
  std::expected<Answer, LibraryError> answer() {
    SearchHit hit;
    hit.title = "Avtal";
    hit.text = "Fakturan ska betalas inom 30 dagar.";
    return answer_from_hits(model_, "När ska fakturan betalas?", {}, AnswerRequest{}, {hit},
                            progress_);
  }

  testing::StandinServer standin_;
  std::optional<ServerProcess> server_;
  testing::TestLibrary library_;
  EngineLanguageModel model_{library_.engine};
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  AnswerProgress progress_{EventSink(app_), library_.service};
};

TEST_F(CancelledAnswer, AStalledServerDoesNotHoldIt) {
  // Far longer than any test may take: only the stop check can end the stream.
  ASSERT_NO_FATAL_FAILURE(start({{"token_delay_ms", 600'000}}));
  std::thread cancel([&] {
    // Cancel once the request is on its way; the stand-in then sits before its first piece.
    EXPECT_TRUE(
        testing::wait_until([&] { return !standin_.requests_to("/v1/chat/completions").empty(); },
                            "the chat request reaches the stand-in"));
    library_.service.cancel_answer = true;
  });
  const auto answer = this->answer();
  cancel.join();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(progress_.cancelled);
  EXPECT_EQ(answer->text, "");
  EXPECT_THAT(app_->payloads(), IsEmpty());
}

TEST_F(CancelledAnswer, ACancelBeforeTheServerRepliesIsNoFailure) {
  ASSERT_NO_FATAL_FAILURE(start(nlohmann::json::object()));
  library_.service.cancel_answer = true;
  const auto answer = this->answer();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(progress_.cancelled);
  EXPECT_EQ(answer->text, "");
  EXPECT_LE(standin_.requests_to("/v1/chat/completions").size(), 1u);
}

}  // namespace
}  // namespace tavro
