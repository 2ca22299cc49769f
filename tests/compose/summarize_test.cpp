/*
 * Tests map-reduce summarising: the fixed prompts, packing texts into batches under a token
 * budget, one cancellable model call per batch with a trimmed reply, and repeated merge passes
 * until one text remains. The sizes here count a token as three characters, so 3000 characters
 * make 1000 tokens. Cancellation is checked before the call and polled during it, and a model
 * failure becomes ComposeError::Model.
 */
#include "core/compose/summarize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/compose/scripted_model.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using testing::ScriptedModel;

// Wraps a reply as a success, for use in the responders.
std::expected<std::string, RuntimeError> ok(std::string text) { return text; }

TEST(SummaryPrompts, AreTheExactTexts) {
  EXPECT_EQ(SUMMARY_SYSTEM_PROMPT.size(), 476u);
  EXPECT_EQ(MERGE_SYSTEM_PROMPT.size(), 556u);
  EXPECT_TRUE(MERGE_SYSTEM_PROMPT.ends_with("utan inledning."));
}

// 1000 + 800 tokens is exactly 1800, so a and b share a batch and c starts a new one. Texts in a
// batch are joined with a blank line. Input with no content gives no batch.
TEST(BatchTexts, FillsBatchesUpTo1800Tokens) {
  const std::string a(3000, 'a');  // 1000 tokens
  const std::string b(2400, 'b');  // 800
  const std::string c(3, 'c');     // 1
  EXPECT_THAT(batch_texts({a, b, c}), ElementsAre(a + "\n\n" + b, c));
  EXPECT_THAT(batch_texts({"", "x", "", "y"}), ElementsAre("x\n\n\n\ny"));
  EXPECT_THAT(batch_texts({"", ""}), ElementsAre());
  EXPECT_THAT(batch_texts({}), ElementsAre());
}

// 6000 characters is more than 1800 tokens, so the text is cut at 5400 characters on a character
// boundary and ends with an ellipsis. It sits in a batch of its own, and its neighbours are not
// joined to it.
TEST(BatchTexts, CutsALongTextAndKeepsItAlone) {
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "åä€";  // 6000 characters, 16000 bytes
  const auto batches = batch_texts({"före", long_text, "efter"});
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], "före");
  std::string cut;
  for (int i = 0; i < 1800; ++i) cut += "åä€";
  EXPECT_EQ(batches[1], cut + "…");
  EXPECT_EQ(batches[2], "efter");
}

// Both messages are sent, the reply is trimmed at both ends, and the token cap is the one passed
// in.
TEST(SummarizeBatch, SendsBothMessagesAndTrimsTheReply) {
  ScriptedModel model([](const auto&) { return ok("  - punkt ett\n- punkt två \n"); });
  const auto summary = summarize_batch(
      model, [] { return false; }, SUMMARY_SYSTEM_PROMPT, "text", 600);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "- punkt ett\n- punkt två");
  ASSERT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(model.calls[0].messages[0].content, SUMMARY_SYSTEM_PROMPT);
  EXPECT_EQ(model.calls[0].messages[1].content, "text");
  EXPECT_FLOAT_EQ(model.calls[0].params.temperature, 0.3f);
  EXPECT_EQ(model.calls[0].params.top_k, 64u);
  EXPECT_EQ(model.calls[0].params.max_tokens, 600u);
}

TEST(SummarizeBatch, CancelBeforeOrDuringTheCallAndModelFailure) {
  ScriptedModel model([](const auto&) { return ok("en två tre fyra"); });
  // A stop that is already set cancels the batch before any model call.
  EXPECT_THAT(summarize_batch(
                  model, [] { return true; }, "s", "u", 600),
              FailsWith<ComposeError::Cancelled>());
  EXPECT_TRUE(model.calls.empty());

  int polls = 0;
  // The first poll happens before the call and the second while the model reads the prompt. The
  // third, at the first streamed piece, cancels the batch mid-reply.
  EXPECT_THAT(summarize_batch(
                  model, [&] { return ++polls > 2; }, "s", "u", 600),
              FailsWith<ComposeError::Cancelled>());
  EXPECT_EQ(model.calls.size(), 1u);

  // Cancelled while the server reads the prompt, before any piece.
  ScriptedModel silent([](const auto&) { return ok(""); });
  polls = 0;
  // A stop during the prompt read gives an empty reply, which is still reported as Cancelled
  // rather than as an empty summary.
  EXPECT_THAT(summarize_batch(
                  silent, [&] { return ++polls > 1; }, "s", "u", 600),
              FailsWith<ComposeError::Cancelled>());

  ScriptedModel failing([](const auto&) -> std::expected<std::string, RuntimeError> {
    return std::unexpected(RuntimeError::Http{"nere"});
  });
  const auto failed = summarize_batch(
      failing, [] { return false; }, "s", "u", 600);
  ASSERT_THAT(failed, FailsWith<ComposeError::Model>());
  // The display text puts a fixed prefix before the model error's own text.
  EXPECT_EQ(display_compose_error(failed.error()),
            "modellfel: " + RuntimeError(RuntimeError::Http{"nere"}).text());
}

// Zero texts give an empty string and one text is returned unchanged, both without a model call.
TEST(MergeSummaries, NoneOrOneTextNeedsNoCall) {
  ScriptedModel model([](const auto&) { return ok("x"); });
  EXPECT_EQ(merge_summaries(model, [] { return false; }, "t", {}), "");
  EXPECT_EQ(merge_summaries(model, [] { return false; }, "t", {"bara en"}), "bara en");
  EXPECT_TRUE(model.calls.empty());
}

// The first pass splits five texts of 800 tokens into batches of 2, 2 and 1, and even the lone
// text is sent. The second pass splits the three 800-token replies into 2 and 1, and the third
// merges the last two.
TEST(MergeSummaries, PassesOverBatchesUntilOneText) {
  // Five texts of 800 tokens: batches of two, then of two, then one.
  ScriptedModel model([](const auto&) { return ok(std::string(2400, 'm')); });
  const std::vector<std::string> texts(5, std::string(2400, 's'));
  const auto merged = merge_summaries(
      model, [] { return false; }, "uppgift", texts);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, std::string(2400, 'm'));
  EXPECT_EQ(model.calls.size(), 3u + 2u + 1u);
  EXPECT_EQ(model.calls[0].messages[0].content, MERGE_SYSTEM_PROMPT);
  EXPECT_EQ(model.calls[0].messages[1].content, "Uppgift: uppgift\n\n<delsammanfattningar>\n" +
                                                    texts[0] + "\n\n" + texts[1] +
                                                    "\n</delsammanfattningar>");
  EXPECT_EQ(model.calls[0].params.max_tokens, 900u);
}

// 5000 characters is about 1667 tokens, so no two texts fit in 1800. After one pass of three calls
// no batch joined two texts, so merging stops and the replies are joined with blank lines.
TEST(MergeSummaries, EndsWhenNoBatchJoinsTwoTexts) {
  // Each text fills a batch alone and every merged reply is as long again: one pass,
  // then the replies joined.
  ScriptedModel model([](const auto&) { return ok(std::string(5000, 'm')); });
  const std::vector<std::string> texts(3, std::string(5000, 's'));
  const auto merged = merge_summaries(
      model, [] { return false; }, "t", texts);
  ASSERT_TRUE(merged);
  EXPECT_EQ(model.calls.size(), 3u);
  const std::string m(5000, 'm');
  EXPECT_EQ(*merged, m + "\n\n" + m + "\n\n" + m);
}

}  // namespace
}  // namespace tavro
