// The full-text terms of a question. Every term is a quoted FTS5 phrase, so nothing a
// user types can reach FTS5 as an operator, a column filter or a syntax error.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/search.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

constexpr std::array<std::string_view, 35> STOP_WORDS = {
    "och",  "att",    "det",   "som",  "för", "med", "den",   "har",  "inte", "ett",  "var", "hur",
    "vad",  "vilken", "vilka", "när",  "är",  "ska", "får",   "till", "från", "the",  "and", "what",
    "when", "how",    "for",   "with", "are", "was", "which", "who",  "does", "that", "this"};

// Characters that join the pieces of a word such as an address, a date or a code.
bool is_joiner(char32_t c) { return c == U'-' || c == U'.' || c == U'@' || c == U'_'; }

// Final vowels dropped from longer words, so that inflected forms share a prefix.
bool is_final_vowel(char32_t c) {
  return c == U'a' || c == U'e' || c == U'o' || c == U'ä' || c == U'å' || c == U'ö';
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
  return out;
}

std::string utf8(std::u32string_view chars) {
  std::string out;
  for (const char32_t c : chars) append_utf8(out, c);
  return out;
}

std::string quoted_phrase(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

}  // namespace

void query_term(std::string& word, std::vector<std::string>& terms) {
  const std::u32string chars = code_points(word);
  word.clear();
  const auto first = std::find_if(chars.begin(), chars.end(), is_letter_or_digit);
  const auto last = std::find_if(chars.rbegin(), chars.rend(), is_letter_or_digit).base();
  if (first >= last) return;
  const std::string trimmed = to_lower(utf8(std::u32string_view(&*first, last - first)));

  const bool joined = std::any_of(trimmed.begin(), trimmed.end(),
                                  [](char c) { return is_joiner(static_cast<unsigned char>(c)); });
  const bool coded = std::any_of(trimmed.begin(), trimmed.end(),
                                 [](char c) { return c == '@' || (c >= '0' && c <= '9'); });
  if (joined && coded) {
    terms.push_back(quoted_phrase(trimmed));
    return;
  }

  std::u32string kept = code_points(trimmed);
  std::erase_if(kept, [](char32_t c) { return !is_letter_or_digit(c); });
  if (kept.size() < 3) return;
  if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), trimmed) != STOP_WORDS.end()) return;
  if (kept.size() > 4 && is_final_vowel(kept.back())) kept.pop_back();
  std::string term = quoted_phrase(utf8(kept));
  if (kept.size() >= 4) term += '*';
  terms.push_back(std::move(term));
}

std::string fts_match_expression(std::string_view question) {
  std::vector<std::string> terms;
  std::string word;
  for (std::size_t pos = 0; pos < question.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(question, pos);
    if (is_letter_or_digit(c) || is_joiner(c)) {
      word.append(question.substr(start, pos - start));
    } else {
      query_term(word, terms);
    }
  }
  query_term(word, terms);

  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::string expression;
  for (const std::string& term : terms) {
    if (!expression.empty()) expression += " OR ";
    expression += term;
  }
  return expression;
}

}  // namespace tavro
