/*
 * Implements the shared bracket rules. CodePoints decodes a text once into code points, keeping
 * the byte offset of each, so callers can map a character index back to bytes. closing_bracket
 * finds the nearest "]" within reach of a "[", and is_source_label and bracket_pieces judge what
 * stands between the brackets.
 */
#include "core/answer/detail/brackets.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace tavro::detail {

CodePoints::CodePoints(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    offsets.push_back(pos);
    chars.push_back(next_code_point(text, pos));
  }
  offsets.push_back(text.size());
}

std::optional<std::size_t> closing_bracket(const CodePoints& text, std::size_t open) {
  // With open at 10, indices 11 through 50 are tried. When open is the last index, last equals
  // open and the loop runs no step.
  const std::size_t last = std::min(text.size() - 1, open + BRACKET_REACH);
  for (std::size_t i = open + 1; i <= last; ++i) {
    if (text.chars[i] == U']') return i;
  }
  return std::nullopt;
}

bool is_source_label(std::string_view piece) {
  return piece.size() >= 2 && piece[0] == 'S' &&
         std::all_of(piece.begin() + 1, piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> bracket_pieces(std::string_view inside) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto cut = inside.find_first_of(",;", start);
    // When cut is npos, cut - start wraps and substr takes the rest of the text. So the last piece
    // is always kept, even the empty one after a trailing comma.
    pieces.push_back(trim_white_space(inside.substr(start, cut - start)));
    if (cut == std::string_view::npos) return pieces;
    start = cut + 1;
  }
}

}  // namespace tavro::detail
