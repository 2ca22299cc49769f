// The checks run on an answer once the model has replied: which citation labels it
// uses, which of its quotations cannot be found in the sources, and whether it says
// that the sources lack an answer. None of them fails; they only describe the reply.
//
// Thread-safe: pure functions; results belong to the caller.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// A quotation shorter than this many characters is never checked.
inline constexpr std::size_t MIN_QUOTE_CHARS = 12;

// The distinct labels (such as "S1") cited in `reply`, in order of first appearance:
// inside each "[" … "]" that closes within 40 characters, the pieces split at "," and
// ";" that are a capital S and ASCII digits.
[[nodiscard]] std::vector<std::string> cited_labels(std::string_view reply);

struct LabelCheck {
  std::vector<std::string> valid;    // labels of a given source, in cited order
  std::vector<std::string> invalid;  // every other cited label, in cited order
};
[[nodiscard]] LabelCheck check_labels(std::string_view reply, std::span<const std::string> labels);

// The quotations of `reply` (between “ ”, then " ", then « »), trimmed, of at least
// MIN_QUOTE_CHARS characters, in that order.
[[nodiscard]] std::vector<std::string> quotations(std::string_view reply);

// The quotations whose normalize_for_match form occurs in none of `source_texts`
// (joined with single spaces after normalizing), in the order of `quotations`.
[[nodiscard]] std::vector<std::string> unsupported_quotes(
    std::string_view reply, std::span<const std::string> source_texts);

// True when the normalized reply contains "saknar svar", whatever else it says.
[[nodiscard]] bool is_abstention(std::string_view reply);

}  // namespace tavro
