/*
 * Decides whether a question leans on earlier turns, and has the answering model rewrite such a
 * question into a stand-alone one. looks_like_follow_up works on split_words alone.
 * rewrite_follow_up builds a single prompt from the previous question, the start of the previous
 * answer and the new question, and sends it through chat_with_retry at temperature zero. It hands
 * the reply to clean_rewrite, which strips list marks, a label and quotation marks. clean_rewrite
 * then rejects lines that are too short, too long, not questions, or unchanged from the question.
 */
#include "core/answer/follow_up.hpp"

#include <algorithm>
#include <array>

#include "core/answer/answer_text.hpp"
#include "core/answer/language_model.hpp"
#include "core/unicode.hpp"

namespace tavro {

const std::string_view FOLLOW_UP_SYSTEM_PROMPT =
    "Du skriver om en följdfråga till en fristående fråga som kan användas för att söka i "
    "dokument. Använd det tidigare samtalet för att ersätta pronomen och utelämnade led (till "
    "exempel \"den\", \"det\", \"och för 2026?\") med det de syftar på. Behåll frågans betydelse, "
    "lägg inte till egna uppgifter och svara inte på frågan. Om frågan redan är fristående, "
    "upprepa den oförändrad. Svara med enbart frågan, på en rad.";

namespace {

// A question of this many words or more needs a conjunction or a reference word to count.
constexpr std::size_t SHORT_QUESTION_WORDS = 7;

// Compared with the first word after split_words has lower-cased it, so every entry must be lower
// case.
constexpr std::array<std::string_view, 8> LEADING_CONJUNCTIONS = {"och", "men",  "så",   "eller",
                                                                  "än",  "samt", "även", "fast"};
// Matched against every lower-cased word of the question, not only the first.
constexpr std::array<std::string_view, 22> REFERENCE_WORDS = {
    "den",   "det",        "dem",  "de",       "dessa", "detta", "denna", "där",
    "då",    "samma",      "ovan", "tidigare", "också", "båda",  "andra", "första",
    "sista", "föregående", "hen",  "han",      "hon",   "dom"};

// Lower case, because the start of the line is lower-cased before it is compared with this label.
constexpr std::string_view REWRITE_LABEL = "fristående fråga:";
constexpr std::array<char32_t, 6> QUOTATION_MARKS = {U'"', U'\'', U'«', U'»', U'“', U'”'};

// Temperature zero picks the most likely continuation, and max_tokens caps the reply at 80 tokens.
const SamplingParams REWRITE_SAMPLING{
    .temperature = 0.0f, .top_p = 0.95f, .top_k = 64, .max_tokens = 80};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

bool is_quotation_mark(char32_t c) {
  return std::ranges::find(QUOTATION_MARKS, c) != QUOTATION_MARKS.end();
}

// `text` without the quotation marks at either end.
std::string_view strip_quotation_marks(std::string_view text) {
  while (!text.empty()) {
    std::size_t pos = 0;
    // Repeats for stacked marks, so a text made only of quotation marks is emptied completely.
    if (!is_quotation_mark(next_code_point(text, pos))) break;
    text.remove_prefix(pos);
  }
  while (!text.empty()) {
    // The last character starts at the last byte that is not a UTF-8 continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    // A quotation mark is removed only when its decoding ends exactly at the end of the text; a
    // decode that stops short leaves the text as it is.
    if (!is_quotation_mark(next_code_point(text, pos)) || pos != text.size()) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view first_nonblank_line(std::string_view reply) {
  while (true) {
    const auto end = reply.find('\n');
    const std::string_view line = trim_white_space(reply.substr(0, end));
    // A reply made only of blank lines yields the empty last line, which clean_rewrite turns into
    // no rewrite.
    if (!line.empty() || end == std::string_view::npos) return line;
    reply.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    // Every code point that is not a letter or digit ends the current word, and start moves past
    // it, so a run of separators adds no empty word. For example, "Och 2026?" gives "och" and
    // "2026".
    if (!is_letter_or_digit(next_code_point(text, pos))) {
      if (at > start) words.push_back(to_lower(text.substr(start, at - start)));
      start = pos;
    }
  }
  // Takes the last word when the text ends in a letter or digit.
  if (text.size() > start) words.push_back(to_lower(text.substr(start)));
  return words;
}

bool looks_like_follow_up(std::string_view question) {
  const auto words = split_words(question);
  if (words.empty()) return false;
  // A short question is a follow-up whatever its words: "Och för 2026?" has three words, fewer
  // than seven.
  if (words.size() < SHORT_QUESTION_WORDS) return true;
  if (contains(LEADING_CONJUNCTIONS, words.front())) return true;
  return std::ranges::any_of(words, [](const auto& w) { return contains(REFERENCE_WORDS, w); });
}

std::optional<std::string> last_turn_with_role(const std::vector<HistoryTurn>& turns,
                                               std::string_view role) {
  // Searched from the end, so the newest turn with that role wins.
  const auto it = std::ranges::find(turns.rbegin(), turns.rend(), role, &HistoryTurn::role);
  if (it == turns.rend()) return std::nullopt;
  return it->content;
}

std::optional<std::string> clean_rewrite(std::string_view reply, std::string_view question) {
  std::string_view line = first_nonblank_line(reply);
  if (line.empty()) return std::nullopt;

  while (!line.empty()) {
    std::size_t pos = 0;
    const char32_t c = next_code_point(line, pos);
    // Strips any mix of dashes, asterisks and white space, such as the "- " of a list item.
    if (c != U'-' && c != U'*' && !is_white_space(c)) break;
    line.remove_prefix(pos);
  }
  line = trim_white_space(line);

  // The label is 17 code points long; that many code points of the line are measured in bytes.
  // This lets the lowered prefix be compared with the label even when the line holds multi-byte
  // characters.
  const std::size_t label_bytes = first_code_points(line, count_code_points(REWRITE_LABEL)).size();
  if (to_lower(line.substr(0, label_bytes)) == REWRITE_LABEL) {
    line = trim_white_space(line.substr(label_bytes));
  }
  // Quotation marks are stripped after the label, so a line like Fristående fråga: "X?" yields X?.
  // The second trim removes spaces the marks enclosed.
  line = trim_white_space(strip_quotation_marks(line));

  const std::size_t length = count_code_points(line);
  // The length is counted in code points, not bytes, to match the character bounds.
  if (length < REWRITE_MIN_CHARS || length > REWRITE_MAX_CHARS || !line.ends_with('?')) {
    return std::nullopt;
  }
  // A rewrite that equals the question apart from case and spacing is returned as none.
  if (normalize_for_match(line) == normalize_for_match(question)) return std::nullopt;
  return std::string(line);
}

std::expected<std::optional<std::string>, RuntimeError> rewrite_follow_up(
    Engine& engine, std::string_view question, std::string_view previous_question,
    std::string_view previous_answer) {
  const std::string stripped = strip_citations(previous_answer);
  // Cut by code points so a multi-byte character is never split; no ellipsis is added.
  const std::string_view answer_start = trim_white_space(
      first_code_points(stripped, FOLLOW_UP_ANSWER_CHARS));

  std::string user = "Tidigare fråga: ";
  user += trim_white_space(previous_question);
  user += "\nTidigare svar (början): ";
  user += answer_start;
  user += "\nNy fråga: ";
  user += trim_white_space(question);
  // Ends with the label so the model continues with the question itself; clean_rewrite removes the
  // label if the model repeats it.
  user += "\nFristående fråga:";

  const std::vector<ChatMessage> messages = {
      {.role = "system", .content = std::string(FOLLOW_UP_SYSTEM_PROMPT), .images = {}},
      {.role = "user", .content = std::move(user), .images = {}}};
  // The callback returns false for every piece, so the stream is never stopped early and nothing
  // is passed on to the page.
  const auto reply =
      chat_with_retry(engine, messages, REWRITE_SAMPLING, [](std::string_view) { return false; });
  // A runtime failure passes through as the error; an unacceptable reply becomes an empty
  // optional, not an error.
  if (!reply) return std::unexpected(reply.error());
  return clean_rewrite(reply->text, question);
}

}  // namespace tavro
