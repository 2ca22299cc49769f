// Earlier messages prepared for a prompt.
#include "core/answer/history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro {
namespace {

using Roles = std::vector<std::string>;

// Each content is its role plus its index, so the expected contents show which input messages
// survived.
std::vector<ChatMessage> messages_of(const Roles& roles) {
  std::vector<ChatMessage> out;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    out.push_back({roles[i], roles[i] + " " + std::to_string(i), {}});
  }
  return out;
}

Roles roles_of(const std::vector<ChatMessage>& messages) {
  Roles out;
  for (const auto& m : messages) out.push_back(m.role);
  return out;
}

// Of two users in a row only the later is kept, a leading assistant is dropped, and roles other
// than user and assistant are removed before pairing.
TEST(PromptHistory, KeepsAlternatingTurnsStartingWithTheUser) {
  const struct {
    const char* name;
    Roles input;
    std::vector<std::string> contents;
  } cases[] = {
      {"leading assistant dropped", {"assistant", "user", "assistant"}, {"user 1", "assistant 2"}},
      {"later of two users", {"user", "user", "assistant"}, {"user 1", "assistant 2"}},
      {"other roles left out", {"system", "user", "tool", "assistant"}, {"user 1", "assistant 3"}},
      {"only assistants", {"assistant"}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> contents;
    for (const auto& m : prompt_history(messages_of(c.input))) contents.push_back(m.content);
    EXPECT_EQ(contents, c.contents);
  }
}

// Earlier user messages are cut to 400 characters and earlier assistants to 280, each plus "…".
// The newest assistant may keep 1200, and its citation is stripped before that cut is applied.
TEST(PromptHistory, StripsCitationsAndTruncatesByRole) {
  const std::string long_text(2000, 'a');
  const std::vector<ChatMessage> history = {
      {"user", long_text, {}},
      {"assistant", long_text, {}},
      {"user", "Och priset? [S1]", {}},
      {"assistant", long_text + " [S2]", {}},
  };
  const auto prompt = prompt_history(history);
  ASSERT_EQ(roles_of(prompt), (Roles{"user", "assistant", "user", "assistant"}));
  EXPECT_EQ(prompt[0].content, std::string(400, 'a') + "…");
  EXPECT_EQ(prompt[1].content, std::string(280, 'a') + "…");
  EXPECT_EQ(prompt[2].content, "Och priset?");
  EXPECT_EQ(prompt[3].content, std::string(1200, 'a') + "…");
}

TEST(PromptHistory, StopsAtTheFirstMessageOverTheBudget) {
  // Tokens, newest first: 404 (last assistant, 1200 characters), 138 (user, 400), 98
  // (assistant cut to 281), 138, 6, 138 (user cut to 401): 922; the next 98 would pass
  // 1000, so it and the short first message are left out.
  const std::vector<ChatMessage> history = {
      {"user", "a", {}},
      {"assistant", std::string(400, 'g'), {}},
      {"user", std::string(1200, 'f'), {}},
      {"assistant", "svar", {}},
      {"user", std::string(400, 'b'), {}},
      {"assistant", std::string(900, 'c'), {}},
      {"user", std::string(400, 'd'), {}},
      {"assistant", std::string(1200, 'e'), {}},
  };
  const auto prompt = prompt_history(history);
  ASSERT_EQ(prompt.size(), 6u);
  // The oldest message kept is the 1200-character user message cut to 400. Everything older is
  // gone even though "a" alone would have fit, because counting stops at the first message over
  // the budget.
  EXPECT_EQ(prompt.front().content, std::string(400, 'f') + "…");
  // Exactly 1200 characters is not over the newest assistant's limit, so no "…" is added.
  EXPECT_EQ(prompt.back().content, std::string(1200, 'e'));
}

// history_to_messages keeps every role, including "system", and adds no images. is_chat_role still
// rejects "system".
TEST(HistoryToMessages, KeepsRolesContentsAndOrder) {
  const auto messages = history_to_messages({{"user", "Fråga"}, {"system", "x"}});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].role, "system");
  EXPECT_EQ(messages[0].content, "Fråga");
  EXPECT_TRUE(messages[0].images.empty());
  EXPECT_TRUE(is_chat_role("assistant"));
  EXPECT_FALSE(is_chat_role("system"));
}

}  // namespace
}  // namespace tavro
