// The answer prompt: the fixed system prompt, the sources chosen within the token
// budget and labelled S1, S2, …, and the user message that carries them with the
// notes, the earlier-turn lines and the question.
//
// Thread-safe: pure functions and constants; results belong to the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/client.hpp"
#include "core/search/search.hpp"

namespace tavro {

// The system message of every answer, byte for byte.
extern const std::string_view ANSWER_SYSTEM_PROMPT;
// The whole answer when retrieval finds nothing, and what rule 3 tells the model to say.
inline constexpr std::string_view ABSTENTION_TEXT = "Underlaget saknar svar på frågan.";

// A hit as given to the model: its label and the text placed in the prompt (the hit's
// text, or for a first source over the whole budget its cut form ending in "…").
struct PromptSource {
  SearchHit hit;
  std::string label;
};

// The hits that fit `budget` tokens, in order: each costs estimate_tokens of its text
// and of its header plus 6; a first hit over the budget is cut to fill it; the first
// later hit that does not fit ends the list.
[[nodiscard]] std::vector<PromptSource> select_sources(const std::vector<SearchHit>& hits,
                                                       std::uint32_t budget);

// "Källor:" with each source block, the notes and the earlier turns when there are any,
// then "Fråga: " and the question.
[[nodiscard]] std::string answer_user_message(std::span<const PromptSource> sources,
                                              std::span<const std::string> notes,
                                              std::span<const std::string> earlier_turns,
                                              std::string_view question);

// The system prompt, the history unchanged, then the user message.
[[nodiscard]] std::vector<ChatMessage> answer_messages(const std::vector<ChatMessage>& history,
                                                       std::string user_message);

}  // namespace tavro
