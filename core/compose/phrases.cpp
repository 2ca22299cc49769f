/*
 * Keyword tests on chat messages, each built on normalize_phrase: the message is lower-cased and
 * reduced to letter-and-digit words joined by single spaces. The result is then compared with
 * fixed Swedish word lists, either as substrings or as whole phrases after a word-count check.
 */
#include "core/compose/phrases.hpp"

#include <algorithm>
#include <array>

#include "core/unicode.hpp"

namespace tavro {
namespace {

constexpr std::size_t MAX_REPLY_WORDS = 6;

constexpr std::array<std::string_view, 8> REQUEST_VERBS = {
    "sammanfatta", "sammanfattning", "sammanställ", "sammanställning",
    "skriv",       "skapa",          "gör",         "ta fram"};
constexpr std::array<std::string_view, 10> FILE_WORDS = {
    " fil",         "spara",   "sparas",     "skriv ner", "dokument som",
    "ett dokument", "rapport", "promemoria", "markdown",  "word"};
constexpr std::array<std::string_view, 13> YES_PHRASES = {
    "ja",      "japp",   "jepp",     "ok",       "okej",    "kör",       "kör på",
    "gör det", "starta", "fortsätt", "bekräfta", "ja tack", "ja gör det"};
constexpr std::array<std::string_view, 5> NO_PHRASES = {"nej", "nä", "stopp", "glöm det",
                                                        "låt bli"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::ranges::any_of(
      words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

template <std::size_t N>
bool equals_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::ranges::find(phrases, text) != phrases.end();
}

}  // namespace

std::string normalize_phrase(std::string_view text) {
  const std::string lower = to_lower(text);
  std::string out;
  out.reserve(lower.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(lower, pos);
    if (!is_letter_or_digit(c)) {
      // This flag is set only once something has been kept, so separators at the start add no
      // space and those at the end are never written: "  Ja, tack!" gives "ja tack".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(lower, start, pos - start);
  }
  return out;
}

std::size_t phrase_word_count(std::string_view normalised) {
  // This relies on the single spaces that normalize_phrase produces; "ja tack" has one space and
  // counts 2.
  return static_cast<std::size_t>(std::ranges::count(normalised, ' ')) + 1;
}

bool is_compose_request(std::string_view message) {
  const std::string text = normalize_phrase(message);
  // The added space lets " fil" match a first word that begins with "fil"; "Skriv en rapport"
  // passes through "skriv" and "rapport".
  return contains_any(text, REQUEST_VERBS) && contains_any(" " + text, FILE_WORDS);
}

bool is_confirmation(std::string_view message) {
  const std::string text = normalize_phrase(message);
  if (phrase_word_count(text) > MAX_REPLY_WORDS) return false;
  // "ja tack gärna" is accepted by the prefix test even though no list entry equals it.
  return equals_any(text, YES_PHRASES) || text.starts_with("ja ");
}

bool is_refusal(std::string_view message) {
  const std::string text = normalize_phrase(message);
  if (phrase_word_count(text) > MAX_REPLY_WORDS) return false;
  // "avbryt" is tested without a trailing space, so longer words that begin with it count as well.
  return equals_any(text, NO_PHRASES) || text.starts_with("nej ") || text.starts_with("avbryt");
}

}  // namespace tavro
