// Unicode helpers shared by the readers, the thresholds and the folder and sort rules:
// the White_Space set, the letters-and-digits test, UTF-8 validation and decoding, and
// lower-casing. Character properties come from ICU, so every part of the program agrees
// on what counts as white space or as a letter.
//
// Texts are UTF-8 in std::string. Functions that walk a text decode it leniently: a byte
// that does not start a well-formed sequence is taken as one character that is neither
// white space nor a letter, so text stays intact even when a reader hands over bad bytes.
//
// Thread-safe: pure functions over their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace tavro {

// U+FFFD, what lossy decoding puts in place of bytes that are not UTF-8.
inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// True for the characters with the Unicode White_Space property: tab, line feed,
// vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_white_space(char32_t c);

// True for a letter or digit: the Alphabetic property, or general category Nd, Nl or No.
[[nodiscard]] bool is_letter_or_digit(char32_t c);

// The number of characters in `text` that are letters or digits (is_letter_or_digit).
[[nodiscard]] std::size_t count_letters_and_digits(std::string_view text);

// Decodes the character starting at byte `pos` of `text` and advances `pos` past it.
// An ill-formed sequence yields U+FFFD and advances past its maximal ill-formed prefix
// (at least one byte). `pos` must be before the end.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& pos);

// The number of characters (code points, an ill-formed sequence counting as one) in
// `text`.
[[nodiscard]] std::size_t count_code_points(std::string_view text);

// The first `count` characters of `text` (all of it when shorter), ending at a
// character boundary.
[[nodiscard]] std::string_view first_code_points(std::string_view text, std::size_t count);

// Appends the UTF-8 form of `c` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence. The empty input is valid.
[[nodiscard]] bool is_valid_utf8(ByteSpan bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by one U+FFFD (maximal
// subparts, as the Unicode standard recommends). Valid input is returned unchanged.
[[nodiscard]] std::string decode_utf8_lossy(ByteSpan bytes);
[[nodiscard]] std::string decode_utf8_lossy(std::string_view text);

// `text` cut at a byte limit, without the character the cut fell inside: a last
// sequence that began well but lacks bytes goes, so what came whole still reads as text
// (and still validates as UTF-8). Anything else is returned as it is.
[[nodiscard]] std::string_view without_cut_character(std::string_view text);

// `text` without its leading and trailing White_Space characters.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
// `text` without its trailing White_Space characters.
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);

// `text` lower-cased by the Unicode rules of ICU's root locale (no language tailoring).
// Ill-formed UTF-8 is replaced by U+FFFD first.
[[nodiscard]] std::string to_lower(std::string_view text);

}  // namespace tavro
