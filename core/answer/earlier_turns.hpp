// Earlier turns of a conversation: after each answered question a short digest of the
// exchange is embedded and kept in `turn_vectors` (through core/answer/turn_rows.hpp),
// and a later question of the same conversation recalls the two stored turns most
// similar to it, as background lines under "Tidigare i samtalet".
//
// Only turns embedded with the current profile are read, so after a change of
// embedding model the earlier turns are no longer recalled.
//
// Threads: the ask worker, on the Store of the running answer. Results belong to the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/client.hpp"
#include "core/store/store.hpp"

namespace tavro {

// The fewest similarity of a recalled turn, and how many are recalled at most.
inline constexpr float TURN_SIMILARITY_THRESHOLD = 0.4f;
inline constexpr std::size_t MAX_RELATED_TURNS = 2;
// The character limits of the two halves of a digest.
inline constexpr std::size_t DIGEST_QUESTION_CHARS = 150;
inline constexpr std::size_t DIGEST_ANSWER_CHARS = 300;

// One earlier turn related to the current question.
struct TurnMatch {
  std::string question;
  std::string digest;
  float similarity = 0.0f;
  bool operator==(const TurnMatch&) const = default;
};

// The contents of the messages whose role is exactly "user", in order.
[[nodiscard]] std::vector<std::string> user_turn_texts(const std::vector<ChatMessage>& messages);

// "Fråga: {question} Svar: {answer}", each half without citations, truncated
// (truncate_text, 150 and 300 characters) and with its line breaks as spaces.
[[nodiscard]] std::string turn_digest(std::string_view question, std::string_view answer);

// Stores one turn with the blob of `vector`. Fails with LibraryError Db when the insert
// fails (also for a conversation, message or profile that does not exist).
[[nodiscard]] LibraryResult<void> insert_turn_vector(
    Store& store, std::int64_t conversation_id, std::int64_t message_id, std::string_view question,
    std::string_view digest, std::int64_t profile_id, std::span<const float> vector);

// At most two turns of the conversation under `profile_id` whose dot product with
// `query` is at least 0.4, most similar first (equal ones oldest first). Turns whose
// vector has another length are passed over, and so are turns still in the prompt:
// `excluded` holds the user texts of the prompt history, which are stripped of
// citations and truncated, so a stored question is compared in that same form (and
// `excluded` in it too, for callers that pass the questions as asked). Fails with
// LibraryError Db when the rows cannot be read.
[[nodiscard]] LibraryResult<std::vector<TurnMatch>> related_turns(
    Store& store, std::int64_t conversation_id, std::span<const float> query,
    std::int64_t profile_id, const std::vector<std::string>& excluded);

}  // namespace tavro
