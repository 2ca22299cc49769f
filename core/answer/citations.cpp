/*
 * Reads the model's reply for cited labels and quotations. cited_labels scans brackets as
 * strip_citations does, but keeps each label piece of a bracket even when other pieces are not
 * labels, so "[S1, x]" yields S1. check_labels sorts those labels against the given ones.
 * unsupported_quotes compares each quotation found by `quotations` with the sources after both go
 * through normalize_for_match.
 */
#include "core/answer/citations.hpp"

#include <algorithm>

#include "core/answer/answer_text.hpp"
#include "core/answer/detail/brackets.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

struct QuotePair {
  std::string_view open;
  std::string_view close;
};
// Each pair is searched through the whole reply in turn, so results come grouped by pair, not in
// text order.
constexpr QuotePair QUOTE_PAIRS[] = {{"\u201C", "\u201D"}, {"\"", "\""}, {"\u00AB", "\u00BB"}};

}  // namespace

std::vector<std::string> cited_labels(std::string_view reply) {
  const detail::CodePoints points(reply);
  std::vector<std::string> labels;
  std::size_t i = 0;
  while (i < points.size()) {
    if (points.chars[i] != U'[') {
      ++i;
      continue;
    }
    const auto close = detail::closing_bracket(points, i);
    if (!close) {
      ++i;
      continue;
    }
    const auto inside =
        reply.substr(points.offsets[i + 1], points.offsets[*close] - points.offsets[i + 1]);
    for (const auto piece : detail::bracket_pieces(inside)) {
      if (detail::is_source_label(piece) &&
          std::find(labels.begin(), labels.end(), piece) == labels.end()) {
        labels.emplace_back(piece);
      }
    }
    // Scanning resumes after the closing bracket, so a "[" inside it is not read again.
    i = *close + 1;
  }
  return labels;
}

LabelCheck check_labels(std::string_view reply, std::span<const std::string> labels) {
  LabelCheck check;
  for (auto& label : cited_labels(reply)) {
    const bool known = std::find(labels.begin(), labels.end(), label) != labels.end();
    (known ? check.valid : check.invalid).push_back(std::move(label));
  }
  return check;
}

std::vector<std::string> quotations(std::string_view reply) {
  std::vector<std::string> found;
  for (const auto& pair : QUOTE_PAIRS) {
    std::size_t pos = 0;
    for (;;) {
      const auto open = reply.find(pair.open, pos);
      if (open == std::string_view::npos) break;
      const auto from = open + pair.open.size();
      const auto close = reply.find(pair.close, from);
      // An opening quote with no close ends the search for that pair, so no later quote of that
      // pair is collected.
      if (close == std::string_view::npos) break;
      const auto quote = trim_white_space(reply.substr(from, close - from));
      if (count_code_points(quote) >= MIN_QUOTE_CHARS) found.emplace_back(quote);
      pos = close + pair.close.size();
    }
  }
  return found;
}

std::vector<std::string> unsupported_quotes(std::string_view reply,
                                            std::span<const std::string> source_texts) {
  std::string joined;
  for (std::size_t i = 0; i < source_texts.size(); ++i) {
    // The space keeps the last word of one source from running into the first word of the next,
    // while a quote spanning both can still match.
    if (i > 0) joined += ' ';
    joined += normalize_for_match(source_texts[i]);
  }
  std::vector<std::string> unsupported;
  for (auto& quote : quotations(reply)) {
    if (joined.find(normalize_for_match(quote)) == std::string::npos) {
      unsupported.push_back(std::move(quote));
    }
  }
  return unsupported;
}

bool is_abstention(std::string_view reply) {
  return normalize_for_match(reply).find("saknar svar") != std::string::npos;
}

}  // namespace tavro
