/*
 * Recalls earlier turns of a conversation by embedding similarity. Digests are built from
 * citation-stripped, truncated, single-line halves of an exchange and stored as vector blobs.
 * related_turns reads them back through turn_rows and scores each against the query vector. A
 * stored question is compared with the prompt history in the same stripped and truncated form that
 * prompt_history gives its user messages, so a turn still in the prompt is not recalled a second
 * time.
 */
#include "core/answer/earlier_turns.hpp"

#include <algorithm>
#include <compare>
#include <unordered_set>

#include "core/answer/answer_text.hpp"
#include "core/answer/history.hpp"
#include "core/answer/turn_rows.hpp"
#include "core/vectors.hpp"

namespace tavro {

namespace {

// The form in which prompt_history keeps a user message.
std::string as_in_prompt(std::string_view question) {
  return truncate_text(strip_citations(question), HISTORY_USER_CHARS);
}

std::string digest_part(std::string_view text, std::size_t limit) {
  std::string part = truncate_text(strip_citations(text), limit);
  // Line breaks become spaces, so the digest holds no line break.
  std::ranges::replace(part, '\n', ' ');
  return part;
}

}  // namespace

std::vector<std::string> user_turn_texts(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    if (message.role == "user") texts.push_back(message.content);
  }
  return texts;
}

std::string turn_digest(std::string_view question, std::string_view answer) {
  return "Fråga: " + digest_part(question, DIGEST_QUESTION_CHARS) +
         " Svar: " + digest_part(answer, DIGEST_ANSWER_CHARS);
}

LibraryResult<void> insert_turn_vector(Store& store, std::int64_t conversation_id,
                                       std::int64_t message_id, std::string_view question,
                                       std::string_view digest, std::int64_t profile_id,
                                       std::span<const float> vector) {
  return insert_turn_row(store, conversation_id, message_id, question, digest, profile_id,
                         vector_to_blob(vector));
}

LibraryResult<std::vector<TurnMatch>> related_turns(Store& store, std::int64_t conversation_id,
                                                    std::span<const float> query,
                                                    std::int64_t profile_id,
                                                    const std::vector<std::string>& excluded) {
  // A prompt text that is itself cut ends in "…" one character past the limit, and
  // cutting it again would change it; so both the text and its prompt form are kept.
  std::unordered_set<std::string> in_prompt(excluded.begin(), excluded.end());
  // Both forms stay in the set, because truncating an already truncated text can change it again.
  for (const auto& text : excluded) in_prompt.insert(as_in_prompt(text));

  std::vector<TurnMatch> matches;
  for (auto& row : TAVRO_TRY(turn_rows(store, conversation_id, profile_id))) {
    const std::vector<float> vector = blob_to_vector(row.vector);
    // A dot product needs equal lengths, so a row whose blob decodes to another length is passed
    // over instead of failing the whole query.
    if (vector.size() != query.size()) continue;
    if (in_prompt.contains(row.question) || in_prompt.contains(as_in_prompt(row.question))) {
      continue;
    }
    const float similarity = ordered_dot_product(query, vector);
    // Written as a negated >= so that a NaN similarity, which compares false with everything, is
    // dropped as well.
    if (!(similarity >= TURN_SIMILARITY_THRESHOLD)) continue;
    matches.push_back({std::move(row.question), std::move(row.digest), similarity});
  }
  // std::strong_order gives floats a total order, which the comparator needs; "> 0" puts the
  // largest first. The stable sort keeps equal similarities in the order turn_rows returned them.
  std::ranges::stable_sort(matches, [](const TurnMatch& a, const TurnMatch& b) {
    return std::strong_order(a.similarity, b.similarity) > 0;
  });
  // The cut comes after sorting, so the two highest similarities survive.
  if (matches.size() > MAX_RELATED_TURNS) matches.resize(MAX_RELATED_TURNS);
  return matches;
}

}  // namespace tavro
