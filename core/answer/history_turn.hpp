// HistoryTurn: one earlier message of a conversation as the page sends it with a
// question, before it becomes a chat message of the prompt. A plain record.
#pragma once

#include <string>

namespace tavro {

struct HistoryTurn {
  std::string role;  // "user" or "assistant"; any other role is left out of prompts
  std::string content;
  bool operator==(const HistoryTurn&) const = default;
};

}  // namespace tavro
