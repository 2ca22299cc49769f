/*
 * Converts an Answer into the payload the page receives, and builds an Answer for a reply made
 * without the model. build_answer_payload copies the checks and counts, then maps each source in
 * order through to_answer_source. to_answer_source keeps the label and the hit's place and marks
 * but not its passage text.
 */
#include "core/answer/answer_payload.hpp"

#include <utility>

namespace tavro {

AnswerSource to_answer_source(const PromptSource& source) {
  const SearchHit& hit = source.hit;
  return AnswerSource{
      .label = source.label,
      .chunk_id = hit.chunk_id,
      .document_id = hit.document_id,
      .title = hit.title,
      .rel_path = hit.rel_path,
      .heading_path = hit.heading_path,
      .line_start = hit.line_start,
      .line_end = hit.line_end,
      .page = hit.page,
      .paragraphs = hit.paragraphs,
      .ocr = hit.ocr,
      .vision = hit.vision,
  };
}

AnswerPayload build_answer_payload(std::int64_t message_id, const Answer& answer, bool cancelled) {
  AnswerPayload payload{
      .message_id = message_id,
      .text = answer.text,
      .sources = {},
      .valid_labels = answer.valid_labels,
      .invalid_labels = answer.invalid_labels,
      .unsupported_quotes = answer.unsupported_quotes,
      .abstained = answer.abstained,
      .cancelled = cancelled,
      .prompt_tokens = answer.prompt_tokens,
      .completion_tokens = answer.completion_tokens,
  };
  payload.sources.reserve(answer.sources.size());
  for (const auto& source : answer.sources) payload.sources.push_back(to_answer_source(source));
  return payload;
}

Answer direct_reply_answer(std::string text, std::vector<PromptSource> sources) {
  Answer answer;
  answer.text = std::move(text);
  answer.valid_labels.reserve(sources.size());
  for (const auto& source : sources) answer.valid_labels.push_back(source.label);
  // The labels are read before the sources are moved in, since after the move the loop could not
  // rely on `sources`.
  answer.sources = std::move(sources);
  return answer;
}

}  // namespace tavro
