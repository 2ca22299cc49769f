// The memory commands of the chat: Swedish phrases with which the user lists the
// memories, forgets one by description or forgets them all. The ask tests every
// message with parse_memory_command before anything else, whether or not memory is
// switched on, and replies with run_memory_command's text.
//
// "Glöm det" (the everyday "never mind"), "glöm den", "glöm detta", "glöm allt det" and
// anything starting "glöm inte" are no commands: forgetting whatever memory resembles a
// bare pronoun would lose a memory the user never meant, and "glöm det" must stay free
// to refuse a pending document plan.
//
// Threads: parse and format are pure; run_memory_command uses the caller's Store and
// may wait on the embedding server. Results belong to the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/service/embedding.hpp"
#include "core/store/memory.hpp"
#include "core/store/store.hpp"

namespace tavro {

struct MemoryCommand {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct ForgetAll {
    bool operator==(const ForgetAll&) const = default;
  };
  struct Forget {
    std::string text;
    bool operator==(const Forget&) const = default;
  };
  std::variant<List, ForgetAll, Forget> value;
  bool operator==(const MemoryCommand&) const = default;
};

// Lower-cased, every character that is not a letter or digit made a space, words
// joined by single spaces: "Vad kommer du ihåg?" is "vad kommer du ihåg".
[[nodiscard]] std::string normalize_command_text(std::string_view message);

// The command `message` asks for, none for an ordinary message.
[[nodiscard]] std::optional<MemoryCommand> parse_memory_command(std::string_view message);

// The reply listing `items` with their age and strength at `now_ms`.
[[nodiscard]] std::string format_memory_list(const std::vector<MemoryListItem>& items,
                                             std::int64_t now_ms);

// Runs `command` and returns the reply. Database and embedding-profile failures are
// returned as they are; a failed embedding as a Message with its diagnostic form.
[[nodiscard]] std::expected<std::string, ServiceError> run_memory_command(
    Store& store, const EmbeddingContext& embedder, const MemoryCommand& command,
    std::int64_t now_ms);

}  // namespace tavro
