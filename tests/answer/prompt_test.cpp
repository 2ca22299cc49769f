// The answer prompt: the system prompt against the stand-in's prefixes, the sources
// within the budget, and the user message byte for byte.
#include "core/answer/prompt.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/model-server/prompts.hpp"

namespace tavro {
namespace {

// Only the title, text and chunk id are set; heading_path stays empty, so the source header shows
// the title alone.
SearchHit hit(std::string title, std::string text, std::int64_t chunk_id = 1) {
  SearchHit h;
  h.title = std::move(title);
  h.text = std::move(text);
  h.chunk_id = chunk_id;
  return h;
}

// Appends `piece` n times; n = 0 gives the empty string. With "ä" each copy is one character but
// two bytes in UTF-8.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(AnswerPrompt, MatchesWhatTheStandinRecognises) {
  EXPECT_TRUE(ANSWER_SYSTEM_PROMPT.starts_with(standin::ANSWER_PROMPT_PREFIX));
  EXPECT_EQ(ABSTENTION_TEXT, standin::ABSTENTION);
  // Eleven lines, no line break at the end; rule 3 quotes the abstention sentence.
  EXPECT_EQ(std::count(ANSWER_SYSTEM_PROMPT.begin(), ANSWER_SYSTEM_PROMPT.end(), '\n'), 10);
  EXPECT_FALSE(ANSWER_SYSTEM_PROMPT.ends_with('\n'));
  // The search includes a line break on each side, so rule 3 must be a whole line of its own that
  // quotes the abstention text exactly, in straight double quotes.
  EXPECT_NE(ANSWER_SYSTEM_PROMPT.find("\n3. Om källorna inte innehåller svaret, svara exakt \"" +
                                      std::string(ABSTENTION_TEXT) + "\" och gissa inte.\n"),
            std::string_view::npos);
}

// With a budget of 2500, the first hit alone is over it. Its text is cut and ended with an
// ellipsis, and the short second hit is never taken, although it would fit on its own.
TEST(SelectSources, CutsAFirstSourceOverTheBudgetAndTakesNothingAfterIt) {
  // Header "Tio tecken" is 10 characters, 4 tokens: 3 × (2500 − 10) = 7470 characters.
  const auto sources =
      select_sources({hit("Tio tecken", repeat("ä", 9000), 1), hit("B", "kort", 2)}, 2500);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].label, "S1");
  // The cut keeps 7470 whole characters, 14940 bytes. It never splits a two-byte "ä", so the limit
  // is counted in characters, not bytes.
  EXPECT_EQ(sources[0].hit.text, repeat("ä", 7470) + "…");
  EXPECT_EQ(sources[0].hit.chunk_id, 1);
}

// Running costs are A 8, then B 16, then C 57, which is over 50. Selection stops at C, and D is
// left out although 16 + 8 = 24 would fit.
TEST(SelectSources, EndsAtTheFirstSourceThatDoesNotFit) {
  // Costs: 1 + 1 + 6 = 8 each for the short ones, 34 + 1 + 6 = 41 for the long one.
  const auto sources = select_sources({hit("A", "abc", 1), hit("B", "abc", 2),
                                       hit("C", std::string(100, 'x'), 3), hit("D", "abc", 4)},
                                      50);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1].label, "S2");
  EXPECT_EQ(sources[1].hit.text, "abc");
  // Exactly at the budget still fits.
  EXPECT_EQ(select_sources({hit("A", "abc"), hit("B", std::string(102, 'x'))}, 49).size(), 2u);
}

// A 60-character title is over a budget of 20 by itself. The source is still kept, with its text
// reduced to the ellipsis. An empty hit list gives no sources.
TEST(SelectSources, AHeaderOverTheBudgetLeavesOnlyTheEllipsis) {
  const auto sources = select_sources({hit(std::string(60, 'T'), "text")}, 20);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].hit.text, "…");
  EXPECT_TRUE(select_sources({}, 2500).empty());
}

// The expected string shows the layout. The header joins the title and heading path as "Avtal –
// Pris", each source ends with "---", and the notes and earlier turns come after the sources. Each
// of those two sections opens after a blank line and lists its items as "- ".
TEST(AnswerUserMessage, PlacesSourcesNotesTurnsAndTheQuestion) {
  auto first = hit("Avtal", "Priset är 500 kr.");
  first.heading_path = "Avtal > Pris";
  const std::vector<PromptSource> sources = {{first, "S1"}, {hit("Policy", "Rad 1\nRad 2"), "S2"}};
  const std::vector<std::string> notes = {"Heter Eva."};
  const std::vector<std::string> turns = {"Frågade om hyran.", "Fick svar."};
  EXPECT_EQ(answer_user_message(sources, notes, turns, "Vad kostar det?"),
            "Källor:\n"
            "[S1] Avtal – Pris\nPriset är 500 kr.\n---\n"
            "[S2] Policy\nRad 1\nRad 2\n---\n"
            "\nAnteckningar om användaren (bakgrund, inte källor; kan vara inaktuella):\n"
            "- Heter Eva.\n"
            "\nTidigare i samtalet (bakgrund för att förstå frågan, inte källor):\n"
            "- Frågade om hyran.\n- Fick svar.\n"
            "\nFråga: Vad kostar det?");
  // With no notes and no turns, both sections and their headings are left out. The question then
  // follows the last source after one blank line.
  EXPECT_EQ(answer_user_message(sources, {}, {}, "Hur?"),
            "Källor:\n[S1] Avtal – Pris\nPriset är 500 kr.\n---\n[S2] Policy\nRad 1\nRad 2\n---\n"
            "\nFråga: Hur?");
}

// Order is system prompt, then the history turns as given, then the user message. Two history
// turns therefore give four messages, and index 2 is the assistant's turn.
TEST(AnswerMessages, SystemThenHistoryThenUser) {
  const auto messages =
      answer_messages({{"user", "Förra", {}}, {"assistant", "Svar", {}}}, "Källor:\n");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, ANSWER_SYSTEM_PROMPT);
  EXPECT_EQ(messages[2].content, "Svar");
  EXPECT_EQ(messages[3].role, "user");
  EXPECT_EQ(messages[3].content, "Källor:\n");
}

}  // namespace
}  // namespace tavro
