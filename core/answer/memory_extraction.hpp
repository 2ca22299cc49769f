// Learning memories from the chat: after an answer the answering model reads the user's
// message and names what is worth keeping; at most two candidates that pass the filters
// (length, no sensitive words, no long digit runs, no duplicates) are embedded and
// stored through store_memory (core/store/memory.hpp), which merges near-identical ones and
// keeps the table within its cap.
//
// Threads: the ask worker, after the answer was sent, with its own Store; blocks on the
// model and the embedding server. Results belong to the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer/language_model.hpp"
#include "core/service/embedding.hpp"
#include "core/store/memory.hpp"
#include "core/store/store.hpp"

namespace tavro {

// The system message of the extraction, seven lines.
extern const std::string_view MEMORY_SYSTEM_PROMPT;
// Messages shorter than this (characters, after trimming) teach nothing.
inline constexpr std::size_t MEMORY_MIN_MESSAGE_CHARS = 15;
inline constexpr std::size_t MEMORY_MIN_CHARS = 8;
inline constexpr std::size_t MEMORY_MAX_CHARS = 200;
inline constexpr std::size_t MEMORIES_PER_MESSAGE = 2;
// A run of this many digits (spaces and "-" between them allowed) reads as a number
// that must not be kept: an account, a personal identity number.
inline constexpr int MEMORY_DIGIT_RUN = 9;

// True when a message is a bare yes or no (the composition's yes and no tests): such a
// message is an answer to the assistant, never a fact to keep.
using YesOrNoTest = std::function<bool(std::string_view message)>;

// The values of `values` that are JSON strings, in order.
[[nodiscard]] std::vector<std::string> memory_texts_from_json(const nlohmann::json& values);

// The candidate texts of a model reply: the strings of the "minnen" array of the object
// between the reply's first "{" and last "}"; none when that is not such an object.
[[nodiscard]] std::vector<std::string> memory_candidates(std::string_view reply);

// The candidates to keep, whitespace-joined, in order, at most MEMORIES_PER_MESSAGE.
[[nodiscard]] std::vector<std::string> accepted_memories(
    const std::vector<std::string>& candidates);

// Asks the model what `message` (with the user's previous message as context) holds
// that is worth remembering, and stores what passes. Returns the texts stored, in order.
// Short messages and those `is_yes_or_no` accepts cost no model call. A failed model
// call or embedding is Runtime; a database failure is Library, leaving what was stored
// before it. `stop` (polled on every piece and while the server sends nothing) ends the
// model call; a stopped extraction stores nothing.
[[nodiscard]] std::expected<std::vector<std::string>, MemoryError> extract_memories(
    Store& store, const EmbeddingContext& embedder, LanguageModel& model, std::string_view message,
    const std::optional<std::string>& previous_message, std::int64_t now_ms,
    const YesOrNoTest& is_yes_or_no, const StopCondition& stop = {});

}  // namespace tavro
