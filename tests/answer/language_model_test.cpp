// The Engine as language model: the one retry of chat_with_retry and the refused
// image description.
#include "core/answer/language_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/answer/scripted_chat.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::ChatStep;
using testing::FailsWith;
using testing::HasErrorText;
using testing::ScriptedChat;

// Counts how often the chat client is asked for.
class CountingEngine : public testing::FakeEngine {
 public:
  // Counts every request for a chat client, then hands out the same client the base engine would
  // give.
  std::expected<std::shared_ptr<ChatClient>, ServiceError> chat_client() override {
    ++asked;
    return FakeEngine::chat_client();
  }
  int asked = 0;
};

// Shared by several cases; the returned error is compared to it for equality.
const RuntimeError HTTP = RuntimeError::Http{"anslutningen bröts"};

// An HTTP failure before any piece is retried once. After a piece has reached the callback it is
// not retried, and a second HTTP failure ends the call, leaving the third step unused. Protocol
// and Unavailable failures are never retried.
TEST(ChatWithRetry, RetriesOnceOnlyAfterAnHttpFailureBeforeAnyPiece) {
  const struct {
    const char* name;
    std::vector<ChatStep> steps;
    int calls;
    std::optional<std::string> reply;  // none: fails with the last step's error
    std::vector<std::string> seen;
  } cases[] = {
      {"http before a piece",
       {{{}, HTTP}, {{"Svar", " här"}, {}}},
       2,
       "Svar här",
       {"Svar", " här"}},
      {"http after a piece", {{{"Sv"}, HTTP}, {{"Svar"}, {}}}, 1, std::nullopt, {"Sv"}},
      {"http twice", {{{}, HTTP}, {{}, HTTP}, {{"x"}, {}}}, 2, std::nullopt, {}},
      {"protocol", {{{}, RuntimeError::Protocol{"trasig"}}, {{"x"}, {}}}, 1, std::nullopt, {}},
      {"unavailable", {{{}, RuntimeError::Unavailable{"borta"}}, {{"x"}, {}}}, 1, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingEngine engine;
    auto chat = std::make_shared<ScriptedChat>(c.steps);
    engine.set_chat_client(chat);
    std::vector<std::string> seen;
    const auto reply =
        chat_with_retry(engine, {chat_message_user("Fråga")}, {}, [&](std::string_view piece) {
          seen.emplace_back(piece);
          return false;
        });
    // The number of requests the scripted chat received equals the number of attempts made.
    EXPECT_EQ(static_cast<int>(chat->requests.size()), c.calls);
    EXPECT_EQ(engine.asked, c.calls);  // each attempt asks the engine afresh
    EXPECT_EQ(seen, c.seen);
    if (c.reply) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->text, *c.reply);
    } else {
      ASSERT_FALSE(reply);
      // calls − 1 indexes the last step actually attempted, so "http twice" expects the second
      // step's error.
      EXPECT_EQ(reply.error(), *c.steps[c.calls - 1].failure);
    }
  }
}

// Once the stop check is true, the reply is the text received so far: only "Sv", with no
// completion tokens counted. The HTTP failure that follows neither fails the call nor triggers a
// retry.
TEST(ChatWithRetry, AStreamEndedByTheStopCheckIsWhatArrivedNotAFailure) {
  CountingEngine engine;
  auto chat = std::make_shared<ScriptedChat>(std::vector<ChatStep>{{{"Sv", "ar"}, HTTP}});
  engine.set_chat_client(chat);
  const auto reply = chat_with_retry(engine, {}, {}, {}, [] { return true; });
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->text, "Sv");
  EXPECT_EQ(reply->completion_tokens, 0u);
  EXPECT_EQ(chat->requests.size(), 1u);

  // Without a stop, the same failure stays a failure.
  auto again = std::make_shared<ScriptedChat>(std::vector<ChatStep>{{{"Sv", "ar"}, HTTP}});
  engine.set_chat_client(again);
  // A piece had already arrived before the failure, so there is no retry either, and the HTTP
  // error is returned as it is.
  const auto failed = chat_with_retry(engine, {}, {}, {}, [] { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), HTTP);
}

// When the engine cannot supply a client, its text is wrapped as Unavailable behind the prefix
// "modellmotorn är inte tillgänglig: ".
TEST(ChatWithRetry, AClientTheEngineCannotGiveIsUnavailable) {
  testing::FakeEngine engine;
  engine.set_client_error("servern startade inte");
  const auto reply = chat_with_retry(engine, {}, {}, {});
  EXPECT_THAT(reply, FailsWith<RuntimeError::Unavailable>());
  EXPECT_THAT(reply, HasErrorText("modellmotorn är inte tillgänglig: servern startade inte"));
}

// Chat requests go through the shared engine, while describe_image fails with Unavailable and a
// fixed reason.
TEST(EngineLanguageModel, ChatsThroughTheEngineAndRefusesImages) {
  auto engine = std::make_shared<testing::FakeEngine>();
  engine->set_chat_client(std::make_shared<ScriptedChat>(std::vector<ChatStep>{{{"Hej"}, {}}}));
  EngineLanguageModel model(engine);
  const auto reply = model.chat({chat_message_user("Fråga")}, {}, {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "Hej");
  const auto image = model.describe_image({}, "image/png");
  EXPECT_THAT(image, FailsWith<RuntimeError::Unavailable>());
  EXPECT_THAT(image, HasErrorText("modellmotorn är inte tillgänglig: bildstöd är inte aktiverat"));
}

}  // namespace
}  // namespace tavro
