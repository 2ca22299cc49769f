// The bracket rules that citation checks and citation stripping share: a text walked as
// code points with their byte offsets, the closing "]" a "[" can reach, and which
// pieces between the brackets are source labels.
//
// Thread-safe: pure functions over their arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::detail {

// How far after a "[" its "]" may stand, in characters.
inline constexpr std::size_t BRACKET_REACH = 40;

// A text as code points (ill-formed bytes as U+FFFD) and the byte offset of each, with
// one more offset for the end of the text.
struct CodePoints {
  std::vector<char32_t> chars;
  std::vector<std::size_t> offsets;

  explicit CodePoints(std::string_view text);
  std::size_t size() const { return chars.size(); }
};

// The index of the first "]" among the BRACKET_REACH characters after index `open`.
std::optional<std::size_t> closing_bracket(const CodePoints& text, std::size_t open);

// True for a capital "S" followed by one or more ASCII digits.
bool is_source_label(std::string_view piece);

// The pieces of `inside` split at every "," and ";", each trimmed of White_Space.
std::vector<std::string_view> bracket_pieces(std::string_view inside);

}  // namespace tavro::detail
