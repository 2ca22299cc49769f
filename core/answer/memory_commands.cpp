/*
 * Recognises the Swedish memory commands in a chat message and carries them out.
 * parse_memory_command normalises the text and then tries three tests in order, taking the first
 * that matches: a request for the list, an exact forget-all phrase, and a forget prefix followed
 * by a description. run_memory_command dispatches on the variant. Listing reads the memories and
 * formats each with its age and strength. Forget-all counts the memories and then deletes them.
 * Forgetting one embeds the description and deletes the match that find_memory_to_forget returns.
 * Parsing and formatting touch no shared state.
 */
#include "core/answer/memory_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "core/overloaded.hpp"
#include "core/service/embedding_profiles.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

// These phrases match anywhere in the normalised text, and asks_for_list checks them before the
// blocking cues, so they win over those cues.
constexpr std::array<std::string_view, 6> LIST_PHRASES = {
    "vad kommer du ihåg", "vad minns du", "vad vet du om mig",
    "visa dina minnen",   "visa minnet",  "lista dina minnen"};
// These are matched as whole words. A list request needs at least one of them together with at
// least one ADDRESS_WORDS entry.
constexpr std::array<std::string_view, 12> MEMORY_WORDS = {
    "minne",  "minnet",  "minnen", "minnena", "ihåg",         "minns",
    "sparat", "sparade", "lagrat", "lagrade", "anteckningar", "anteckningarna"};
constexpr std::array<std::string_view, 5> ADDRESS_WORDS = {"du", "dina", "ditt", "din", "tavro"};
constexpr std::array<std::string_view, 5> FORGET_ALL_PHRASES = {
    "glöm allt", "glöm allting", "radera allt minne", "radera minnet", "rensa minnet"};
// Order matters because the first matching prefix is stripped. "glöm att jag bor i lund" must
// yield "jag bor i lund", so "glöm att " comes before "glöm ", which would leave "att jag bor i
// lund".
constexpr std::array<std::string_view, 5> FORGET_PREFIXES = {
    "glöm att ", "glöm det om ", "glöm ", "radera minnet om ", "ta bort minnet om "};
// What may follow a bare "glöm" without naming anything to forget.
constexpr std::array<std::string_view, 4> BARE_PRONOUNS = {"det", "den", "detta", "allt det"};

// Milliseconds per day: 24 × 60 × 60 × 1000.
constexpr std::int64_t DAY_MS = 86'400'000;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& table) {
  for (const auto entry : table) {
    if (text == entry) return true;
  }
  return false;
}

// Messages about remembering or deleting that use the memory words without asking
// for the list ("Kom ihåg att …", "Radera dina anteckningar").
bool has_list_blocking_cue(std::string_view text) {
  // Any text starting with "glöm" is blocked, so "glöm dina minnen" reaches the forget tests
  // instead of listing. "komma ihåg" blocks only when "kommer du ihåg" is absent.
  return text.starts_with("glöm") || contains(text, "radera") || contains(text, "rensa") ||
         contains(text, "ihåg att") || contains(text, "minnas att") ||
         contains(text, "spara att") ||
         (contains(text, "komma ihåg") && !contains(text, "kommer du ihåg"));
}

bool asks_for_list(std::string_view text) {
  for (const auto phrase : LIST_PHRASES) {
    if (contains(text, phrase)) return true;
  }
  // The blocking cues are tested only after the fixed phrases, so "vad minns du, radera inget"
  // still lists.
  if (has_list_blocking_cue(text)) return false;
  bool memory_word = false;
  bool address_word = false;
  std::size_t start = 0;
  // Walks the space-separated words of the normalised text. A missing space maps npos to the
  // text's size, so the last word is taken and start then passes the end. For example, "vad har du
  // sparat" has "du" and "sparat", so the result is true.
  while (start < text.size()) {
    const auto end = std::min(text.find(' ', start), text.size());
    const auto word = text.substr(start, end - start);
    memory_word = memory_word || is_one_of(word, MEMORY_WORDS);
    address_word = address_word || is_one_of(word, ADDRESS_WORDS);
    start = end + 1;
  }
  return memory_word && address_word;
}

std::optional<std::string> text_to_forget(std::string_view text) {
  // This is tested before the prefixes, because "glöm " would otherwise take "inte …" as the
  // description to forget.
  if (text == "glöm inte" || text.starts_with("glöm inte ")) return std::nullopt;
  for (const auto prefix : FORGET_PREFIXES) {
    if (!text.starts_with(prefix)) continue;
    const auto rest = trim_white_space(text.substr(prefix.size()));
    // A prefix with nothing after it falls through to the next prefix in the table.
    if (rest.empty()) continue;
    // Only the bare "glöm " prefix refuses pronouns. "glöm det om x" has already matched its own
    // longer prefix.
    if (prefix == "glöm " && is_one_of(rest, BARE_PRONOUNS)) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

std::string format_item(const MemoryListItem& item, std::int64_t now_ms) {
  // A negative age is clamped to zero, so a last_used_ms in the future reads as "idag". days uses
  // integer division: 1.9 days of age shows 1.
  const auto age = std::max<std::int64_t>(now_ms - item.last_used_ms, 0);
  const auto days = age / DAY_MS;
  const std::string age_part = days == 0 ? std::string("använt idag")
                                         : fmt::format("senast använt för {} dagar sedan", days);
  // Strength falls linearly from 1 at the last use to 0 at MEMORY_FADE_MS and is clamped there. An
  // age of half MEMORY_FADE_MS gives 0.5, which shows as "styrka 50 %".
  const double strength =
      std::clamp(1.0 - static_cast<double>(age) / static_cast<double>(MEMORY_FADE_MS), 0.0, 1.0);
  const long percent = std::lround(static_cast<float>(strength) * 100.0f);
  return fmt::format("- {} ({}, styrka {} %)\n", item.text, age_part, percent);
}

}  // namespace

// Each run of characters that are not letters or digits becomes one space. The space is written
// only before a later letter and only once out holds something, so leading and trailing
// punctuation vanish: "  Glöm allt!!" becomes "glöm allt".
std::string normalize_command_text(std::string_view message) {
  const std::string lower = to_lower(message);
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < lower.size();) {
    const char32_t c = next_code_point(lower, pos);
    if (!is_letter_or_digit(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    append_utf8(out, c);
  }
  return out;
}

// The order decides overlaps. "radera minnet" is refused by the list test because of its "radera"
// cue, and then it matches forget-all.
std::optional<MemoryCommand> parse_memory_command(std::string_view message) {
  const std::string text = normalize_command_text(message);
  if (asks_for_list(text)) return MemoryCommand{MemoryCommand::List{}};
  if (is_one_of(text, FORGET_ALL_PHRASES)) return MemoryCommand{MemoryCommand::ForgetAll{}};
  if (auto rest = text_to_forget(text)) return MemoryCommand{MemoryCommand::Forget{*rest}};
  return std::nullopt;
}

std::string format_memory_list(const std::vector<MemoryListItem>& items, std::int64_t now_ms) {
  if (items.empty()) {
    return "Jag har inga minnen sparade just nu. När du berättar något bestående om dig eller "
           "din verksamhet kan jag komma ihåg det, och minnen bleknar bort om de inte används på "
           "en månad.";
  }
  std::string text = fmt::format("Det här minns jag just nu ({} st):\n\n", items.size());
  for (const auto& item : items) text += format_item(item, now_ms);
  text +=
      "\nMinnen bleknar och raderas om de inte används på en månad. Säg \"Glöm …\" och beskriv "
      "vad, eller \"Glöm allt\", om du vill att jag tar bort något.";
  return text;
}

std::expected<std::string, ServiceError> run_memory_command(Store& store,
                                                            const EmbeddingContext& embedder,
                                                            const MemoryCommand& command,
                                                            std::int64_t now_ms) {
  return std::visit(
      Overloaded{
          [&](const MemoryCommand::List&) -> std::expected<std::string, ServiceError> {
            return format_memory_list(TAVRO_TRY(list_memories(store)), now_ms);
          },
          [&](const MemoryCommand::ForgetAll&) -> std::expected<std::string, ServiceError> {
            // The count is read before deleting so the reply can report it. If the delete fails,
            // its error is returned and the count goes unused.
            const auto count = TAVRO_TRY(count_memories(store));
            TAVRO_TRY(delete_all_memories(store));
            if (count == 0) return std::string("Jag hade inga minnen att glömma.");
            return fmt::format("Klart, jag har glömt alla {} minnen.", count);
          },
          [&](const MemoryCommand::Forget& forget) -> std::expected<std::string, ServiceError> {
            const auto profile_id =
                TAVRO_TRY(ensure_embedding_profile(store, embedder.client->profile()));
            auto vector = embed_query_retrying(*embedder.engine, *embedder.client, forget.text);
            if (!vector) {
              // A failed embedding becomes a Message carrying its diagnostic text, while store
              // failures pass through TAVRO_TRY unchanged.
              return std::unexpected(ServiceError::Message{vector.error().diagnostic()});
            }
            const auto match = TAVRO_TRY(find_memory_to_forget(store, *vector, profile_id));
            // When nothing matches, the result is a success reply that points to the list command,
            // not an error.
            if (!match) {
              return std::string(
                  "Jag hittar inget minne som matchar det. Säg \"Vad kommer du ihåg?\" så ser du "
                  "vad jag har sparat.");
            }
            TAVRO_TRY(delete_memory(store, match->id));
            return "Okej, jag har glömt: " + match->text;
          },
      },
      command.value);
}

}  // namespace tavro
