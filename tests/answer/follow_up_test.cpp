// Follow-up questions: the word test, the clean-up of the model's rewrite, and the
// rewrite request itself.
#include "core/answer/follow_up.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/model-server/prompts.hpp"
#include "tests/answer/scripted_chat.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::ChatStep;
using ::testing::ElementsAre;
using testing::FailsWith;
using testing::ScriptedChat;

// Upper-case letters outside ASCII are lowered too ("ÅR" becomes "år"). Hyphens, commas and
// question marks separate words, and digits form words of their own.
TEST(SplitWords, LowerCaseRunsOfLettersAndDigits) {
  EXPECT_THAT(split_words("Och för 2026? ÅR-slut,DEN"),
              ElementsAre("och", "för", "2026", "år", "slut", "den"));
  EXPECT_TRUE(split_words(" ?!… -- ").empty());
}

// Three words make "och för 2026?" short enough to count. A leading "Men" counts, and so do "den"
// and a trailing "ovan" inside an otherwise full question. Empty input and bare punctuation have
// no words and never count.
TEST(LooksLikeFollowUp, ShortQuestionsConjunctionsAndReferenceWords) {
  const struct {
    const char* question;
    bool follow_up;
  } cases[] = {
      {"och för 2026?", true},
      {"Vad säger avtalet om uppsägningstid för tjänstemän?", false},
      {"Vad säger den om uppsägningstid för tjänstemän?", true},
      {"Men vad säger avtalet om uppsägningstid för tjänstemän?", true},
      // A reference word only counts whole: "detaljer" is not "det".
      {"Vilka detaljer säger avtalet om uppsägningstid för tjänstemän?", false},
      {"Vad säger avtalet om uppsägningstid för tjänstemän ovan?", true},
      {"?!…", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(looks_like_follow_up(c.question), c.follow_up);
  }
}

// Matching is exact, so "Assistant" with a capital letter is skipped and the assistant answer is
// "S1". A role with no turns gives nullopt.
TEST(LastTurnWithRole, TheNewestTurnOfExactlyThatRole) {
  const std::vector<HistoryTurn> turns = {
      {"user", "F1"}, {"assistant", "S1"}, {"user", "F2"}, {"Assistant", "X"}};
  EXPECT_EQ(last_turn_with_role(turns, "user"), "F2");
  EXPECT_EQ(last_turn_with_role(turns, "assistant"), "S1");
  EXPECT_EQ(last_turn_with_role(turns, "system"), std::nullopt);
}

// The cases show the accepted form: the first non-blank line is used, and the list mark, a label
// in any case and the surrounding quotes are removed. The result is rejected if it only differs
// from the question in case or spacing, lacks "?", or is outside 3 to 200 characters after
// clean-up.
TEST(CleanRewrite, TheFirstLineWithoutMarksAndLabelWhenItIsANewQuestion) {
  const std::string question = "och för 2026?";
  const struct {
    const char* name;
    std::string reply;
    std::optional<std::string> rewrite;
  } cases[] = {
      {"label, list mark and guillemets", "- Fristående fråga: «Vad kostar licensen 2026?»",
       "Vad kostar licensen 2026?"},
      {"label in other case, curly quotes", "* *FRISTÅENDE FRÅGA: “Vad kostar licensen 2026?”",
       "Vad kostar licensen 2026?"},
      {"blank first line, later lines ignored", "  \n\nVad kostar licensen 2026?\nMer text?",
       "Vad kostar licensen 2026?"},
      {"only case and spacing differ", "  OCH  för\t2026? ", std::nullopt},
      {"no question mark", "Vad kostar licensen 2026", std::nullopt},
      {"nothing but blank lines", " \n \n", std::nullopt},
      {"too short after clean-up", "\"A?\"", std::nullopt},
      {"three characters", "Ja??", "Ja??"},
      {"200 characters", std::string(199, 'x') + "?", std::string(199, 'x') + "?"},
      {"201 characters", std::string(200, 'x') + "?", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_rewrite(c.reply, question), c.rewrite);
  }
  // Characters, not bytes: 200 "å" are 400 bytes and still fit.
  const std::string swedish = [] {
    std::string s;
    for (int i = 0; i < 199; ++i) s += "å";
    return s + "?";
  }();
  // If the limit counted bytes, these 399 bytes would exceed 200 and give nullopt.
  EXPECT_EQ(clean_rewrite(swedish, question), swedish);
}

// The question and the previous question are trimmed. The previous answer has its citation removed
// and is then cut at 300 characters: 290 "a" plus " och sedan" is exactly 300, with no "…". The
// reply arrives in two pieces that are joined before clean-up.
TEST(RewriteFollowUp, AsksWithThePreviousTurnAndCleansTheReply) {
  testing::FakeEngine engine;
  auto chat = std::make_shared<ScriptedChat>(
      std::vector<ChatStep>{{{"- Fristående fråga: ", "«Vad kostar licensen 2026?»"}, {}}});
  engine.set_chat_client(chat);
  // 290 characters, a citation that is not counted, then text past the 300 shown.
  const std::string answer = std::string(290, 'a') + " [S1] och sedan mer text";
  const auto rewrite =
      rewrite_follow_up(engine, " och för 2026? ", " Vad kostar licensen? ", answer);

  ASSERT_TRUE(rewrite.has_value());
  EXPECT_EQ(*rewrite, "Vad kostar licensen 2026?");
  ASSERT_EQ(chat->requests.size(), 1u);
  const auto& messages = chat->requests[0];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, FOLLOW_UP_SYSTEM_PROMPT);
  EXPECT_TRUE(messages[0].content.starts_with(standin::FOLLOW_UP_PROMPT_PREFIX));
  // The system prompt must be a single line.
  EXPECT_EQ(messages[0].content.find('\n'), std::string::npos);
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content, "Tidigare fråga: Vad kostar licensen?\nTidigare svar (början): " +
                                     std::string(290, 'a') +
                                     " och sedan\nNy fråga: och för 2026?\nFristående fråga:");
}

// A failed model call comes back as the error. A reply that clean_rewrite refuses is still a
// success, holding nullopt instead of a rewrite.
TEST(RewriteFollowUp, AFailedCallIsItsErrorAndAnUnfitReplyNoRewrite) {
  testing::FakeEngine engine;
  engine.set_chat_client(std::make_shared<ScriptedChat>(
      std::vector<ChatStep>{{{}, RuntimeError::Protocol{"trasig"}}, {{"Och för 2026?"}, {}}}));
  EXPECT_THAT(rewrite_follow_up(engine, "och för 2026?", "F", "S"),
              FailsWith<RuntimeError::Protocol>());
  // The second scripted step answers "Och för 2026?", which differs from the question only in
  // case.
  const auto same = rewrite_follow_up(engine, "och för 2026?", "F", "S");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, std::nullopt);
}

}  // namespace
}  // namespace tavro
