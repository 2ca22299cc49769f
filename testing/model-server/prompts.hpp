// The first words of each fixed prompt of the core, by which the stand-in model server
// chooses its reply. The core's prompt constants are to be tested against these, so
// the two cannot drift apart silently: a prompt that no longer begins with its prefix
// here falls through to the stand-in's generic reply.
#pragma once

#include <string_view>

namespace tavro::standin {

// System prompts.
inline constexpr std::string_view ANSWER_PROMPT_PREFIX = "Du är en dokumentassistent.";
inline constexpr std::string_view FOLLOW_UP_PROMPT_PREFIX =
    "Du skriver om en följdfråga till en fristående fråga";
inline constexpr std::string_view MEMORY_PROMPT_PREFIX =
    "Du avgör om användarens meddelande innehåller något som är värt att komma ihåg";
inline constexpr std::string_view INTENT_PROMPT_PREFIX =
    "Du tolkar en användares meddelande till en dokumentassistent.";
inline constexpr std::string_view SUMMARY_PROMPT_PREFIX =
    "Du hjälper till att skriva en sammanfattning på svenska av ett dokument.";
inline constexpr std::string_view MERGE_PROMPT_PREFIX =
    "Du slår ihop delsammanfattningar till en sammanställning på svenska.";
// The user prompt sent with an image (no system message).
inline constexpr std::string_view DESCRIBE_PROMPT_PREFIX = "Beskriv bilden på svenska";

// The answer when no source sentence matches the question.
inline constexpr std::string_view ABSTENTION = "Underlaget saknar svar på frågan.";
// The reply to an image that the stand-in takes for decoration.
inline constexpr std::string_view NO_DESCRIPTION = "INGEN";
// Images of at most this many bytes count as decoration.
inline constexpr std::size_t DECORATION_MAX_BYTES = 128;

}  // namespace tavro::standin
