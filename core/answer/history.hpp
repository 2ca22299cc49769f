// The earlier messages of a conversation, prepared for a prompt: the page's turns as
// chat messages, and the trimmed, citation-free part of them that fits the history
// budget of an answer.
//
// Thread-safe: pure functions; results belong to the caller.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/answer/history_turn.hpp"
#include "core/runtime/client.hpp"

namespace tavro {

// Per-message character limits and the token budget of the whole history.
inline constexpr std::size_t HISTORY_USER_CHARS = 400;
inline constexpr std::size_t HISTORY_LAST_ASSISTANT_CHARS = 1200;
inline constexpr std::size_t HISTORY_ASSISTANT_CHARS = 280;
inline constexpr std::uint32_t HISTORY_TOKEN_BUDGET = 1000;

// True for "user" and "assistant".
[[nodiscard]] bool is_chat_role(std::string_view role);

// The turns as chat messages, same roles, contents and order, without images.
[[nodiscard]] std::vector<ChatMessage> history_to_messages(const std::vector<HistoryTurn>& turns);

// The newest chat-role messages that fit HISTORY_TOKEN_BUDGET (estimate_tokens + 4 each),
// each stripped of citations and truncated to its limit (empty ones skipped), in
// chronological order; of two neighbours with the same role only the later stays, and
// the result starts with a "user" message (or is empty).
[[nodiscard]] std::vector<ChatMessage> prompt_history(const std::vector<ChatMessage>& messages);

}  // namespace tavro
