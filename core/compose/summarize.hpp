// Summarising through the answering model in bounded pieces: texts grouped into batches
// of at most about 1800 estimated tokens, one model call per batch, and merge passes
// that shrink a list of summaries until one text is left or no batch joins two texts.
//
// Threads: the ask worker's; model calls run on the calling thread, and the cancel
// check is read before each call, on every streamed token and while the server sends
// nothing (its stop condition). Texts belong to the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer/language_model.hpp"
#include "core/compose/compose_error.hpp"

namespace tavro {

// True when the user asked to stop the answer in progress.
using CancelCheck = std::function<bool()>;

inline constexpr std::uint32_t BATCH_TOKEN_LIMIT = 1800;
inline constexpr std::size_t LONG_TEXT_CHARACTERS = 5400;
inline constexpr std::uint32_t SUMMARY_MAX_TOKENS = 600;
inline constexpr std::uint32_t MERGE_MAX_TOKENS = 900;

extern const std::string_view SUMMARY_SYSTEM_PROMPT;
extern const std::string_view MERGE_SYSTEM_PROMPT;

// The texts joined with blank lines into batches of at most BATCH_TOKEN_LIMIT estimated
// tokens, in order. A longer text is cut to its first 5400 characters and "…" and
// stands alone. Empty texts add nothing; no batch is empty.
[[nodiscard]] std::vector<std::string> batch_texts(const std::vector<std::string>& texts);

// One model call (temperature 0.3, `max_tokens`), nothing streamed to the page: the
// trimmed reply. Cancelled before the call or during the stream (the partial text is
// dropped), Model when the call fails.
[[nodiscard]] std::expected<std::string, ComposeError> summarize_batch(
    LanguageModel& model, const CancelCheck& is_cancelled, std::string_view system,
    std::string_view user, std::uint32_t max_tokens);

// One text from many: "" for none, the text itself for one, else merge passes over
// batches until a pass no longer reduces the count (then the texts joined with blank
// lines). Always ends: each pass that goes on has fewer texts than the one before.
[[nodiscard]] std::expected<std::string, ComposeError> merge_summaries(
    LanguageModel& model, const CancelCheck& is_cancelled, std::string_view task,
    std::vector<std::string> texts);

}  // namespace tavro
