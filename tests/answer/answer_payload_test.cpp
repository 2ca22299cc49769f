// The payload of a stored answer as the page receives it.
#include "core/answer/answer_payload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavro {
namespace {

using ::testing::ElementsAre;

// Every field of the hit is set to a distinct value. The payload test can then tell which fields
// reach the page and which (text, score, both ranks) do not.
PromptSource prompt_source() {
  SearchHit hit;
  hit.vector_rank = 0;
  hit.fts_rank = 3;
  hit.rel_path = "a/rapport.pdf";
  hit.title = "Rapport";
  hit.text = "passagen stannar kvar";
  hit.heading_path = "Intro > Mål";
  hit.chunk_id = 11;
  hit.document_id = 2;
  hit.line_start = 4;
  hit.line_end = 9;
  hit.paragraphs = true;
  hit.ocr = true;
  hit.score = 0.5f;
  return PromptSource{hit, "S1"};
}

TEST(BuildAnswerPayload, CarriesTheAnswerAndEachSourceWithoutItsPassage) {
  Answer answer;
  answer.text = "Licensen kostar 100 kr [S1] och";
  answer.sources = {prompt_source()};
  answer.valid_labels = {"S1"};
  answer.invalid_labels = {"S4"};
  answer.unsupported_quotes = {"citat"};
  answer.prompt_tokens = 812;
  answer.completion_tokens = 17;

  // The message id and the cancelled flag come from the arguments, not from the answer; the
  // labels, quotes and token counts are copied from the answer.
  const auto payload = build_answer_payload(31, answer, true);
  EXPECT_EQ(payload.message_id, 31);
  EXPECT_EQ(payload.text, answer.text);
  EXPECT_TRUE(payload.cancelled);
  EXPECT_FALSE(payload.abstained);
  EXPECT_EQ(payload.prompt_tokens, 812u);
  EXPECT_EQ(payload.completion_tokens, 17u);
  EXPECT_THAT(payload.invalid_labels, ElementsAre("S4"));
  EXPECT_THAT(payload.unsupported_quotes, ElementsAre("citat"));
  // The page is std::nullopt because the hit has no page set. The three trailing flags are the
  // payload's own; two come out true and one false.
  EXPECT_THAT(payload.sources,
              ElementsAre(AnswerSource{"S1", 11, 2, "Rapport", "a/rapport.pdf", "Intro > Mål", 4, 9,
                                       std::nullopt, true, true, false}));

  // On the wire: the page is null, and no member of the hit beyond these leaks out.
  const auto json = nlohmann::json::parse(answer_event_json(payload));
  // The serialized event wraps the payload under an "Ok" key.
  const auto& source = json["Ok"]["sources"][0];
  EXPECT_TRUE(source["page"].is_null());
  EXPECT_FALSE(source.contains("text"));
  EXPECT_FALSE(source.contains("score"));
}

TEST(BuildAnswerPayload, DirectReplyHasItsLabelsAndEmptyLists) {
  auto second = prompt_source();
  second.label = "S2";
  // A direct reply has no model call, so each given source's label counts as valid.
  const auto payload =
      build_answer_payload(5, direct_reply_answer("Klart.", {prompt_source(), second}), false);
  EXPECT_THAT(payload.valid_labels, ElementsAre("S1", "S2"));

  const auto empty = build_answer_payload(6, direct_reply_answer("Inget sparat.", {}), false);
  const auto json = nlohmann::json::parse(answer_event_json(empty))["Ok"];
  // With no sources, every list is written as an empty array, not as null and not left out. The
  // flags are false and the token count is 0.
  for (const char* list : {"sources", "valid_labels", "invalid_labels", "unsupported_quotes"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(json[list], nlohmann::json::array());
  }
  EXPECT_EQ(json["abstained"], false);
  EXPECT_EQ(json["cancelled"], false);
  EXPECT_EQ(json["prompt_tokens"], 0);
}

}  // namespace
}  // namespace tavro
