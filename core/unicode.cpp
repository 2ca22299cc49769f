/*
 * Checks, decodes and measures UTF-8 text, using ICU only for character properties and
 * lowercasing. decode_one is the one decoder: it checks each sequence against the second-byte
 * ranges from lead_info, then either steps past a whole code point or stops after the longest bad
 * prefix. The validity check, the lossy decoder and next_code_point all step through text with it,
 * so they agree on where a character ends and how many replacements a bad run gives. The trimming
 * and cutting helpers return views of the input without copying.
 */
#include "core/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace tavro {
namespace {

bool in_range(unsigned char b, unsigned char low, unsigned char high) {
  return b >= low && b <= high;
}

// The accepted range of the second byte after each lead byte (Unicode Table 3-7);
// the other continuation bytes are always 80..BF.
struct LeadInfo {
  int length;  // 0: not a lead byte
  unsigned char second_low;
  unsigned char second_high;
};

// C0, C1 and F5..FF fall through as non-lead bytes. The narrowed ranges exclude overlong forms: E0
// 80..9F would encode a code point below U+0800.
LeadInfo lead_info(unsigned char b) {
  if (in_range(b, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (in_range(b, 0xE1, 0xEF)) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  if (in_range(b, 0xF1, 0xF3)) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// Decodes like next_code_point but reports ill-formed input instead of replacing it.
bool decode_one(const unsigned char* s, std::size_t size, std::size_t& pos, char32_t& out) {
  const unsigned char b0 = s[pos];
  if (b0 < 0x80) {
    out = b0;
    ++pos;
    return true;
  }
  const LeadInfo lead = lead_info(b0);
  if (lead.length == 0) {
    // A stray continuation byte or a non-lead byte is consumed alone, so each such byte gives one
    // replacement.
    ++pos;
    return false;
  }
  // The mask keeps the lead's payload bits. For length 3, 0xFF >> 4 is 0x0F, so E2 gives 2, and E2
  // 82 AC builds (2<<12)|(2<<6)|0x2C = 0x20AC.
  char32_t c = b0 & (0xFF >> (lead.length + 1));
  std::size_t i = pos + 1;
  for (int k = 1; k < lead.length; ++k, ++i) {
    const unsigned char low = k == 1 ? lead.second_low : 0x80;
    const unsigned char high = k == 1 ? lead.second_high : 0xBF;
    // A sequence cut off by the end of the input fails the same way as a bad continuation byte.
    if (i >= size || !in_range(s[i], low, high)) {
      pos = i;  // the maximal ill-formed prefix: the lead and the good continuations
      return false;
    }
    c = (c << 6) | (s[i] & 0x3F);
  }
  pos = i;
  out = c;
  return true;
}

template <class Out>
void decode_lossy_into(const unsigned char* s, std::size_t size, Out& out) {
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t start = pos;
    char32_t c = 0;
    if (decode_one(s, size, pos, c)) {
      out.append(reinterpret_cast<const char*>(s + start), pos - start);
    } else {
      // One replacement per failed call: F0 9F 41 gives one replacement for F0 9F, then 41 as
      // itself, because pos stops at 41.
      append_utf8(out, REPLACEMENT_CHARACTER);
    }
  }
}

bool valid(const unsigned char* s, std::size_t size) {
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < size) {
    // Skip ASCII eight bytes at a time: most text is mostly ASCII.
    while (pos + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, s + pos, 8);
      // Any byte with its high bit set ends the fast path, and the byte-wise path below handles
      // it.
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    if (pos >= size) break;
    if (s[pos] < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_one(s, size, pos, c)) return false;
  }
  return true;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

bool is_white_space(char32_t c) {
  // Tab to carriage return is 9..13, which covers tab, line feed, vertical tab, form feed and
  // carriage return.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  // Decimal, letter-number and other-number categories also count, so superscript digits and
  // fractions count as digits.
  return (U_GET_GC_MASK(code) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

std::size_t count_letters_and_digits(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_letter_or_digit(next_code_point(text, pos))) ++count;
  }
  return count;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  char32_t c = 0;
  // Ill-formed input still advances pos by at least one byte, so loops over this always end.
  if (!decode_one(bytes_of(text), text.size(), pos, c)) return REPLACEMENT_CHARACTER;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(ByteSpan bytes) { return valid(bytes.data(), bytes.size()); }
bool is_valid_utf8(std::string_view text) { return valid(bytes_of(text), text.size()); }

std::string decode_utf8_lossy(ByteSpan bytes) {
  std::string out;
  // A replacement takes three bytes, so a bad byte can make the output longer than this reserve.
  out.reserve(bytes.size());
  decode_lossy_into(bytes.data(), bytes.size(), out);
  return out;
}

std::string decode_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  decode_lossy_into(bytes_of(text), text.size(), out);
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  // An ill-formed byte decodes as the replacement character, which is not white space, so it stops
  // the leading scan.
  return trim_white_space_end(text.substr(pos));
}

std::string_view without_cut_character(std::string_view text) {
  std::size_t tail = 0;  // continuation bytes at the end
  while (tail < 3 && tail < text.size() &&
         (static_cast<unsigned char>(text[text.size() - 1 - tail]) & 0xC0) == 0x80) {
    ++tail;
  }
  // A text of nothing but continuation bytes has no lead byte to judge, and is returned whole.
  if (tail == text.size()) return text;
  const auto lead = static_cast<unsigned char>(text[text.size() - 1 - tail]);
  const std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 1;
  // The lead announces more bytes than are present, so the partial character is dropped: "ab" E2
  // 82 gives tail 1 and length 3, which returns "ab".
  if (length > tail + 1) return text.substr(0, text.size() - 1 - tail);
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_white_space(last)) break;
      --end;
      continue;
    }
    // Step back to the lead byte of the last character; a stray byte that does not end
    // a well-formed sequence counts as a character that is not white space.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t pos = start;
    const char32_t c = next_code_point(text, pos);
    // Unless decoding from start ends exactly at end, the tail is not one well-formed character,
    // and trimming stops.
    if (pos != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale gives language-neutral lowercasing, with no locale's special rules.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  // Each ill-formed run counts once, as it would as one replacement in decode_utf8_lossy.
  for (std::size_t pos = 0; pos < text.size(); ++count) (void)next_code_point(text, pos);
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // The loop stops when the text runs out, so a count past the length returns the whole text, and
  // the cut never splits a well-formed sequence.
  for (std::size_t seen = 0; seen < count && pos < text.size(); ++seen) {
    (void)next_code_point(text, pos);
  }
  return text.substr(0, pos);
}

}  // namespace tavro
