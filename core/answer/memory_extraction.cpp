/*
 * Learns memories from a user message. extract_memories skips short messages and bare yes or no
 * answers. Otherwise it asks the model quietly, with the system prompt and the message wrapped in
 * tags, and memory_candidates pulls the "minnen" strings out of the reply. accepted_memories then
 * filters those strings. The survivors are embedded in one batch and stored one at a time. Storing
 * stops at the first failure, and the rows written before it remain.
 */
#include "core/answer/memory_extraction.hpp"

#include "core/extract/document.hpp"
#include "core/service/embedding_profiles.hpp"
#include "core/unicode.hpp"

namespace tavro {

const std::string_view MEMORY_SYSTEM_PROMPT =
    "Du avgör om användarens meddelande innehåller något som är värt att komma ihåg "
    "långsiktigt om användaren eller hens verksamhet. Svara ENDAST med ett JSON-objekt: "
    "{\"minnen\":[\"...\"]}. Listan är tom i de flesta fall.\n"
    "Spara bara:\n"
    "- bestående uppgifter användaren själv anger om sig, sitt företag, sina kunder, sitt "
    "arbetssätt eller sina begrepp (till exempel räkenskapsår, roller, förkortningar, vad något "
    "kallas hos dem),\n"
    "- önskemål om hur svar ska se ut (språk, längd, format, ton) som ska gälla framöver,\n"
    "- rättelser av något tidigare svar, som den korrekta uppgiften.\n"
    "Spara INTE: frågor om innehåll i dokument, engångsuppgifter, hälsningar, uppgifter som "
    "bara gäller just den här frågan, lösenord, nycklar, personnummer, kontonummer eller andra "
    "känsliga uppgifter, och inget som du själv har hittat på.\n"
    "Skriv varje minne som en kort, fristående mening (högst 200 tecken) på svenska, till "
    "exempel \"Användarens räkenskapsår slutar den 30 juni.\" Högst två minnen.";

namespace {

// These are matched as substrings of the lower-cased candidate, so any candidate containing one
// anywhere is dropped.
constexpr std::string_view SENSITIVE_WORDS[] = {"lösenord",     "password",   "pin-kod",
                                                "personnummer", "api-nyckel", "secret",
                                                "kreditkort",   "kontonummer"};

constexpr SamplingParams EXTRACTION_SAMPLING{0.1f, 0.95f, 64, 160};

// Spaces and hyphens neither count nor reset the run, and any other character resets it. "070-123
// 45 67" reaches 9 digits and is refused, while "19 kr och 1234567" resets at "k" and peaks at 7.
bool has_digit_run(std::string_view lower) {
  int run = 0;
  for (const char c : lower) {
    if (c >= '0' && c <= '9') {
      if (++run >= MEMORY_DIGIT_RUN) return true;
    } else if (c != '-' && c != ' ') {
      run = 0;
    }
  }
  return false;
}

// Only A–Z are folded, so non-ASCII letters that differ in case count as different texts.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return fold(x) == fold(y); });
}

// Length is counted in code points, so "å" counts once. Duplicates are checked only against what
// this message has already accepted.
bool acceptable(std::string_view text, const std::vector<std::string>& accepted) {
  const auto chars = count_code_points(text);
  if (chars < MEMORY_MIN_CHARS || chars > MEMORY_MAX_CHARS) return false;
  const std::string lower = to_lower(text);
  for (const auto word : SENSITIVE_WORDS) {
    if (lower.find(word) != std::string::npos) return false;
  }
  if (has_digit_run(lower)) return false;
  return std::none_of(accepted.begin(), accepted.end(), [&](const std::string& other) {
    return equal_ignoring_ascii_case(text, other);
  });
}

// The previous message is given as context only, and the current one is fenced by the <meddelande>
// tags.
std::string user_text(std::string_view message, const std::optional<std::string>& previous) {
  std::string text;
  if (previous) {
    text += "Användarens föregående meddelande (för sammanhang): ";
    text += *previous;
    text += "\n\n";
  }
  text += "Användarens meddelande:\n<meddelande>\n";
  text += message;
  text += "\n</meddelande>";
  return text;
}

}  // namespace

std::vector<std::string> memory_texts_from_json(const nlohmann::json& values) {
  std::vector<std::string> texts;
  for (const auto& value : values) {
    if (value.is_string()) texts.push_back(value.get<std::string>());
  }
  return texts;
}

std::vector<std::string> memory_candidates(std::string_view reply) {
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  // Taking the first "{" through the last "}" ignores any prose around the JSON. A reply such as
  // "} x {" has close before open and gives no candidates.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  // With exceptions off, malformed JSON yields a discarded value. That value is not an object, so
  // the next check returns no candidates.
  const auto parsed = nlohmann::json::parse(reply.substr(open, close - open + 1), nullptr,
                                            /*allow_exceptions=*/false);
  if (!parsed.is_object()) return {};
  const auto list = parsed.find("minnen");
  if (list == parsed.end() || !list->is_array()) return {};
  return memory_texts_from_json(*list);
}

std::vector<std::string> accepted_memories(const std::vector<std::string>& candidates) {
  std::vector<std::string> accepted;
  for (const auto& candidate : candidates) {
    // At the cap the loop stops, and later candidates are never examined.
    if (accepted.size() == MEMORIES_PER_MESSAGE) break;
    // Whitespace is normalised before filtering, so the length and duplicate tests see the text
    // that will be stored.
    std::string text = normalize_whitespace(candidate);
    if (acceptable(text, accepted)) accepted.push_back(std::move(text));
  }
  return accepted;
}

std::expected<std::vector<std::string>, MemoryError> extract_memories(
    Store& store, const EmbeddingContext& embedder, LanguageModel& model, std::string_view message,
    const std::optional<std::string>& previous_message, std::int64_t now_ms,
    const YesOrNoTest& is_yes_or_no, const StopCondition& stop) {
  const auto trimmed = trim_white_space(message);
  // Length is counted in code points after trimming. An empty is_yes_or_no is skipped.
  if (count_code_points(trimmed) < MEMORY_MIN_MESSAGE_CHARS || (is_yes_or_no && is_yes_or_no(trimmed))) {
    return std::vector<std::string>{};
  }
  const std::vector<ChatMessage> messages = {{"system", std::string(MEMORY_SYSTEM_PROMPT), {}},
                                             {"user", user_text(message, previous_message), {}}};
  // Nothing of the extraction reaches the page.
  const auto reply = quiet_chat_until(model, messages, EXTRACTION_SAMPLING, stop);
  // The outer failure is a model error. The empty inner optional below means `stop` ended the
  // call, and then nothing is stored.
  if (!reply) return std::unexpected(MemoryError{reply.error()});
  if (!*reply) return std::vector<std::string>{};

  const auto accepted = accepted_memories(memory_candidates((*reply)->text));
  if (accepted.empty()) return std::vector<std::string>{};

  // The profile is ensured only once some candidate has survived, so an empty result does no
  // database work.
  const auto profile_id = ensure_embedding_profile(store, embedder.client->profile());
  if (!profile_id) return std::unexpected(MemoryError{profile_id.error()});
  const auto vectors = embed_documents_retrying(*embedder.engine, *embedder.client, accepted);
  if (!vectors) return std::unexpected(MemoryError{vectors.error()});

  std::vector<std::string> stored;
  // Both sizes bound the loop, so no vector index is read past the batch's end.
  for (std::size_t i = 0; i < accepted.size() && i < vectors->size(); ++i) {
    if (auto done = store_memory(store, accepted[i], *profile_id, (*vectors)[i], now_ms); !done) {
      return std::unexpected(MemoryError{done.error()});
    }
    stored.push_back(accepted[i]);
  }
  return stored;
}

}  // namespace tavro
