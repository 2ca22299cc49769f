// Follow-up questions: a cheap word test whether a question leans on the conversation
// before it ("och för 2026?"), and the rewrite of such a question into a stand-alone
// question by the answering model, from the previous question and the beginning of the
// previous answer. The rewrite is searched beside the question; it is never shown.
//
// Threads: the word test and the clean-up are pure; rewrite_follow_up blocks on the
// model on the calling thread (the ask worker). Results belong to the caller.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer/history_turn.hpp"
#include "core/errors.hpp"
#include "core/runtime/engine.hpp"

namespace tavro {

// The system message of the rewrite, one line.
extern const std::string_view FOLLOW_UP_SYSTEM_PROMPT;
// How much of the previous answer the model sees, in characters (no ellipsis added).
inline constexpr std::size_t FOLLOW_UP_ANSWER_CHARS = 300;
// The bounds of an accepted rewrite, in characters.
inline constexpr std::size_t REWRITE_MIN_CHARS = 3;
inline constexpr std::size_t REWRITE_MAX_CHARS = 200;

// The runs of letters and digits of `text`, lower-cased, in order; every other
// character separates words.
[[nodiscard]] std::vector<std::string> split_words(std::string_view text);

// True for a question of fewer than 7 words, one opening with a conjunction such as
// "och", or one holding a word that points back ("den", "det", "samma", ...). A question
// without any word (only punctuation, or empty) is not a follow-up.
[[nodiscard]] bool looks_like_follow_up(std::string_view question);

// The content of the last turn whose role is exactly `role`; none without such a turn.
[[nodiscard]] std::optional<std::string> last_turn_with_role(const std::vector<HistoryTurn>& turns,
                                                             std::string_view role);

// The stand-alone question in the model's `reply`: its first non-blank line without
// leading list marks, a "Fristående fråga:" label and surrounding quotation marks.
// None when that is shorter than 3 or longer than 200 characters, does not end in "?",
// or equals `question` apart from letter case and spacing.
[[nodiscard]] std::optional<std::string> clean_rewrite(std::string_view reply,
                                                       std::string_view question);

// Asks the answering model (chat_with_retry, at most 80 tokens, nothing shown to the
// page) to rewrite `question` from the previous turns, and cleans the reply as above.
// A failed call is its RuntimeError; a reply that is not acceptable is no rewrite.
[[nodiscard]] std::expected<std::optional<std::string>, RuntimeError> rewrite_follow_up(
    Engine& engine, std::string_view question, std::string_view previous_question,
    std::string_view previous_answer);

}  // namespace tavro
