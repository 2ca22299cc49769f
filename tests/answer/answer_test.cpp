// The answer after retrieval: the no-source path, the streamed reply as token events,
// the checks on the reply, cancellation and a failed model call.
#include "core/answer/answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/answer/scripted_chat.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"

namespace tavro {
namespace {

using testing::ChatStep;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScriptedChat;

std::string token_json(std::string_view text) {
  // This builds the exact wire string of a token event, so the recorded payloads can be compared
  // byte for byte.
  return ui_event_json(TokenEvent{std::string(text)});
}

// These tests drive answer_from_hits with a scripted chat client in place of the engine's client.
// script() must run before answer(), or no client of this kind is set. chat_->requests records
// every prompt the model was given.
class AnswerFromHits : public ::testing::Test {
 protected:
  void script(std::vector<ChatStep> steps) {
    chat_ = std::make_shared<ScriptedChat>(std::move(steps));
    library_.engine->set_chat_client(chat_);
  }
  std::expected<Answer, LibraryError> answer(const std::vector<SearchHit>& hits,
                                             const std::vector<ChatMessage>& history = {}) {
    return answer_from_hits(model_, "Vad kostar det?", history, request_, hits, progress_);
  }
  // The chunk and the document get the same id, which keeps the sources easy to tell apart in the
  // assertions.
  static SearchHit hit(std::int64_t id, std::string title, std::string text) {
    SearchHit h;
    h.chunk_id = id;
    h.document_id = id;
    h.title = std::move(title);
    h.text = std::move(text);
    return h;
  }

  testing::TestLibrary library_;
  EngineLanguageModel model_{library_.engine};
  std::shared_ptr<ScriptedChat> chat_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  AnswerRequest request_;
  AnswerProgress progress_{EventSink(app_), library_.service};
  // The order of the hits fixes the labels: the first hit becomes S1 and the second S2.
  const std::vector<SearchHit> hits_ = {hit(1, "Avtal", "Priset är 500 kronor per månad."),
                                        hit(2, "Policy", "Fakturan betalas inom 30 dagar.")};
};

TEST_F(AnswerFromHits, NoHitIsTheAbstentionAsOneTokenWithoutTheModel) {
  // A reply is scripted so that any model call would show up in chat_->requests. The empty
  // requests list proves the no-hit path never asks the model.
  script({{{"borde inte höras"}, {}}});
  const auto answer = this->answer({});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "Underlaget saknar svar på frågan.");
  EXPECT_TRUE(answer->abstained);
  EXPECT_THAT(answer->sources, IsEmpty());
  EXPECT_THAT(answer->valid_labels, IsEmpty());
  EXPECT_EQ(answer->prompt_tokens, 0u);
  EXPECT_EQ(answer->completion_tokens, 0u);
  EXPECT_THAT(app_->payloads(), ElementsAre(token_json("Underlaget saknar svar på frågan.")));
  EXPECT_THAT(chat_->requests, IsEmpty());
  EXPECT_FALSE(progress_.cancelled);
}

TEST_F(AnswerFromHits, StreamsTheReplyAndChecksItAgainstTheSources) {
  script({{{"Priset", " är 500 kr [S1][S3].", " “PRISET är  500 kronor”", " “inte i källan alls”"},
           {}}});
  const std::vector<ChatMessage> history = {{"user", "Förra frågan", {}},
                                            {"assistant", "Förra svaret", {}}};
  const auto answer = this->answer(hits_, history);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text,
            "Priset är 500 kr [S1][S3]. “PRISET är  500 kronor” “inte i källan alls”");
  EXPECT_THAT(
      app_->payloads(),
      ElementsAre(token_json("Priset"), token_json(" är 500 kr [S1][S3]."),
                  token_json(" “PRISET är  500 kronor”"), token_json(" “inte i källan alls”")));
  ASSERT_EQ(answer->sources.size(), 2u);
  EXPECT_EQ(answer->sources[1].label, "S2");
  EXPECT_EQ(answer->sources[1].hit, hits_[1]);
  // Only two sources exist, so S3 is invalid. The first quote matches "Priset är 500 kronor" once
  // case and spacing are normalized. The second appears in no source.
  EXPECT_THAT(answer->valid_labels, ElementsAre("S1"));
  EXPECT_THAT(answer->invalid_labels, ElementsAre("S3"));
  EXPECT_THAT(answer->unsupported_quotes, ElementsAre("inte i källan alls"));
  EXPECT_FALSE(answer->abstained);
  EXPECT_EQ(answer->prompt_tokens, 40u);
  EXPECT_EQ(answer->completion_tokens, 4u);
  ASSERT_TRUE(progress_.first_token_at && progress_.last_token_at);
  EXPECT_LE(*progress_.first_token_at, *progress_.last_token_at);

  ASSERT_EQ(chat_->requests.size(), 1u);
  const auto& sent = chat_->requests[0];
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].content, ANSWER_SYSTEM_PROMPT);
  EXPECT_EQ(sent[1].content, "Förra frågan");
  // The user turn is rebuilt with answer_user_message from the final sources, so it checks that
  // the prompt was built from the same numbered sources.
  EXPECT_EQ(sent[3].content, answer_user_message(answer->sources, {}, {}, "Vad kostar det?"));
}

TEST_F(AnswerFromHits, ARepliedAbstentionIsMarkedEvenWithCitations) {
  // The abstention words are found across a line break and in other letter case. The cited label
  // is still checked.
  script({{{"Källorna saknar\nSVAR på det [S1]."}, {}}});
  const auto answer = this->answer(hits_);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->abstained);
  EXPECT_THAT(answer->valid_labels, ElementsAre("S1"));
}

TEST_F(AnswerFromHits, CancellingStopsAfterThePieceThatSawTheFlag) {
  script({{{"Priset", " är", " 500 kr."}, {}}});
  // The flag is raised before the call. The first piece is still added and streamed before the
  // stop takes effect, and the two later pieces never appear.
  library_.service.cancel_answer = true;
  const auto answer = this->answer(hits_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "Priset");
  EXPECT_TRUE(progress_.cancelled);
  EXPECT_THAT(app_->payloads(), ElementsAre(token_json("Priset")));

  // The no-source path reports the raised flag as well.
  AnswerProgress progress{EventSink(app_), library_.service};
  ASSERT_TRUE(answer_from_hits(model_, "x", {}, request_, {}, progress));
  EXPECT_TRUE(progress.cancelled);
}

TEST_F(AnswerFromHits, AFailedModelCallIsARuntimeError) {
  // The script yields one piece and then an HTTP error.
  script({{{"Pri"}, RuntimeError::Http{"avbruten"}}});
  const auto answer = this->answer(hits_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), LibraryError(RuntimeError::Http{"avbruten"}));
  // The piece sent before the failure stays streamed, yet the call returns the error and no
  // partial answer.
  EXPECT_THAT(app_->payloads(), ElementsAre(token_json("Pri")));
}

}  // namespace
}  // namespace tavro
