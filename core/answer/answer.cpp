/*
 * Produces the answer for hits already found. Without hits it emits the fixed abstention text and
 * never calls the model. Otherwise it picks sources within the token budget, builds the prompt,
 * streams the reply and runs the citation checks on the finished text. AnswerProgress is the state
 * shared with the stream callbacks: on_answer_token stamps the token times and forwards each piece
 * to the sink, and both callbacks set `cancelled` once the service's cancel_answer flag is raised.
 */
#include "core/answer/answer.hpp"

#include "core/answer/citations.hpp"

namespace tavro {
namespace {

Answer abstain_without_sources(AnswerProgress& progress) {
  progress.sink(TokenEvent{std::string(ABSTENTION_TEXT)});
  // The flag is still read here so that a cancel raised by now is reported as it is in the
  // streamed path; the token counts stay 0.
  if (progress.service.cancel_answer.load()) progress.cancelled = true;
  Answer answer;
  answer.text = std::string(ABSTENTION_TEXT);
  answer.abstained = true;
  return answer;
}

}  // namespace

bool on_answer_token(AnswerProgress& progress, std::string_view piece) {
  const auto now = AnswerProgress::Clock::now();
  if (!progress.first_token_at) progress.first_token_at = now;
  progress.last_token_at = now;
  progress.sink(TokenEvent{std::string(piece)});
  // The piece is emitted before the flag is read, so the text the page saw matches what the stream
  // received.
  if (!progress.service.cancel_answer.load()) return false;
  progress.cancelled = true;
  return true;
}

std::expected<Answer, LibraryError> answer_from_hits(
    LanguageModel& model, std::string_view question, const std::vector<ChatMessage>& history,
    const AnswerRequest& request, const std::vector<SearchHit>& hits, AnswerProgress& progress) {
  if (hits.empty()) return abstain_without_sources(progress);

  Answer answer;
  answer.sources = select_sources(hits, request.source_budget);
  const auto messages = answer_messages(
      history, answer_user_message(answer.sources, request.notes, request.earlier_turns, question));
  // The stop check also ends a stream whose server has stalled, where no piece would
  // come to see the flag.
  const auto reply = model.chat(
      messages, request.sampling,
      [&progress](std::string_view piece) { return on_answer_token(progress, piece); },
      [&progress] {
        if (!progress.service.cancel_answer.load()) return false;
        progress.cancelled = true;
        return true;
      });
  if (!reply) return std::unexpected(LibraryError(reply.error()));

  answer.text = reply->text;
  answer.prompt_tokens = reply->prompt_tokens;
  answer.completion_tokens = reply->completion_tokens;
  std::vector<std::string> labels;
  std::vector<std::string> texts;
  for (const auto& source : answer.sources) {
    labels.push_back(source.label);
    texts.push_back(source.hit.text);
  }
  // labels and texts follow answer.sources in order. With sources S1 and S2 and a reply citing
  // [S1] and [S3], valid_labels is S1 and invalid_labels is S3.
  auto check = check_labels(answer.text, labels);
  answer.valid_labels = std::move(check.valid);
  answer.invalid_labels = std::move(check.invalid);
  answer.unsupported_quotes = unsupported_quotes(answer.text, texts);
  answer.abstained = is_abstention(answer.text);
  return answer;
}

}  // namespace tavro
