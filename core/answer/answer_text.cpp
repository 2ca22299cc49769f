/*
 * Text helpers that walk code points through detail::CodePoints. Its chars hold each point and its
 * offsets give each point's byte start, with one offset past the last point, so point i spans
 * bytes offsets[i] to offsets[i + 1].
 */
#include "core/answer/answer_text.hpp"

#include <algorithm>

#include "core/answer/detail/brackets.hpp"
#include "core/extract/document.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

// True when the "[" at index `open` starts a citation marker ending at `close`.
bool is_marker(std::string_view text, const detail::CodePoints& points, std::size_t open,
               std::size_t close) {
  const auto inside =
      text.substr(points.offsets[open + 1], points.offsets[close] - points.offsets[open + 1]);
  if (trim_white_space(inside).empty()) return false;
  const auto pieces = detail::bracket_pieces(inside);
  return std::all_of(pieces.begin(), pieces.end(), detail::is_source_label);
}

}  // namespace

std::string strip_citations(std::string_view text) {
  const detail::CodePoints points(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < points.size()) {
    if (points.chars[i] == U'[') {
      const auto close = detail::closing_bracket(points, i);
      if (close && is_marker(text, points, i, *close)) {
        // Drops one space before the marker, so "done [S1]." becomes "done.".
        if (out.ends_with(' ')) out.pop_back();
        i = *close + 1;
        continue;
      }
    }
    out.append(text.substr(points.offsets[i], points.offsets[i + 1] - points.offsets[i]));
    ++i;
  }
  return out;
}

std::string truncate_text(std::string_view text, std::size_t limit) {
  const auto trimmed = trim_white_space(text);
  const detail::CodePoints points(trimmed);
  // The limit counts code points, not bytes.
  if (points.size() <= limit) return std::string(trimmed);
  // This is the byte offset of code point `limit`. With limit 15, "Hello world. More text" is cut
  // to "Hello world. Mo", whose "." at 11 is at least 7, giving "Hello world.".
  const auto cut = trimmed.substr(0, points.offsets[limit]);
  const auto end = cut.find_last_of(".!?\n");
  if (end != std::string_view::npos && end >= limit / 2) {
    return std::string(trim_white_space(cut.substr(0, end + 1)));
  }
  return std::string(trim_white_space_end(cut)) + "…";
}

std::string normalize_for_match(std::string_view text) {
  return to_lower(normalize_whitespace(text));
}

std::string source_header(const SearchHit& hit) {
  std::string_view heading = hit.heading_path;
  const std::string prefix = hit.title + " > ";
  // Title "Guide" with heading "Guide > Setup" gives "Guide – Setup".
  if (heading.starts_with(prefix)) heading.remove_prefix(prefix.size());
  if (heading.empty()) return hit.title;
  return hit.title + " – " + std::string(heading);
}

}  // namespace tavro
