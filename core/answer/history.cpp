/*
 * Turns page history into chat messages and trims it for a prompt. prompt_history keeps user and
 * assistant messages and walks them newest first, so the token budget keeps the most recent ones.
 * It then restores chronological order, collapses same-role neighbours and drops leading assistant
 * messages.
 */
#include "core/answer/history.hpp"

#include <algorithm>
#include <optional>

#include "core/answer/answer_text.hpp"
#include "core/index/chunking.hpp"

namespace tavro {

bool is_chat_role(std::string_view role) { return role == "user" || role == "assistant"; }

std::vector<ChatMessage> history_to_messages(const std::vector<HistoryTurn>& turns) {
  std::vector<ChatMessage> messages;
  messages.reserve(turns.size());
  for (const auto& turn : turns) messages.push_back({turn.role, turn.content, {}});
  return messages;
}

std::vector<ChatMessage> prompt_history(const std::vector<ChatMessage>& messages) {
  std::vector<const ChatMessage*> kept;
  for (const auto& message : messages) {
    if (is_chat_role(message.role)) kept.push_back(&message);
  }
  // Finds the index of the newest assistant message among those kept; only that message gets the
  // 1200-character limit.
  std::optional<std::size_t> last_assistant;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]->role == "assistant") last_assistant = i;
  }

  std::vector<ChatMessage> taken;
  std::uint64_t tokens = 0;
  // "i-- > 0" walks from kept.size() - 1 down to 0, and runs no step on an empty list.
  for (std::size_t i = kept.size(); i-- > 0;) {
    const auto& message = *kept[i];
    const std::size_t limit = message.role == "user" ? HISTORY_USER_CHARS
                              : i == last_assistant  ? HISTORY_LAST_ASSISTANT_CHARS
                                                     : HISTORY_ASSISTANT_CHARS;
    std::string text = truncate_text(strip_citations(message.content), limit);
    if (text.empty()) continue;
    // Each message costs its estimate plus 4. With 604 already taken, a message costing 504
    // reaches 1108 and ends the walk, so nothing older is taken past it.
    tokens += estimate_tokens(text) + 4;
    if (tokens > HISTORY_TOKEN_BUDGET) break;
    taken.push_back({message.role, std::move(text), {}});
  }
  std::reverse(taken.begin(), taken.end());

  std::vector<ChatMessage> result;
  for (auto& message : taken) {
    // Of two neighbours with the same role, the earlier is dropped; this can happen after an empty
    // message was skipped between them.
    if (!result.empty() && result.back().role == message.role) result.pop_back();
    result.push_back(std::move(message));
  }
  const auto first_user = std::find_if(result.begin(), result.end(),
                                       [](const ChatMessage& m) { return m.role == "user"; });
  // Removes the assistant messages before the first user message; with no user message at all,
  // everything is removed.
  result.erase(result.begin(), first_user);
  return result;
}

}  // namespace tavro
