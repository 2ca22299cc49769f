// Character sets: every encoding of the WHATWG Encoding Standard, found by its labels,
// decoded into UTF-8 text. Pages, mail bodies and RTF code pages all decode through here,
// so a label means the same everywhere.
//
// Labels resolve through the standard's own label table (checked in as data, see
// tools/generate_labels.js), not through ICU's aliases, which differ ("windows-936" is an
// ICU alias but no WHATWG label). UTF-8, UTF-16 LE/BE, windows-1252, ISO-8859-16 (absent
// from Debian's ICU data), x-user-defined and replacement are decoded here by hand; every other
// encoding goes through an ICU converter chosen by a table of ours, kept per thread.
//
// Decoding never fails: malformed or unmapped input becomes U+FFFD. A byte order mark is
// not looked for or removed; callers that honour one do so before they call.
//
// Thread-safe: pure functions; each thread keeps converters of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::charset {

// The encodings of the standard, by its names.
enum class Encoding : std::uint8_t {
  UTF_8,
  IBM866,
  ISO_8859_2,
  ISO_8859_3,
  ISO_8859_4,
  ISO_8859_5,
  ISO_8859_6,
  ISO_8859_7,
  ISO_8859_8,
  ISO_8859_8_I,
  ISO_8859_10,
  ISO_8859_13,
  ISO_8859_14,
  ISO_8859_15,
  ISO_8859_16,
  KOI8_R,
  KOI8_U,
  MACINTOSH,
  WINDOWS_874,
  WINDOWS_1250,
  WINDOWS_1251,
  WINDOWS_1252,
  WINDOWS_1253,
  WINDOWS_1254,
  WINDOWS_1255,
  WINDOWS_1256,
  WINDOWS_1257,
  WINDOWS_1258,
  X_MAC_CYRILLIC,
  GBK,
  GB18030,
  BIG5,
  EUC_JP,
  ISO_2022_JP,
  SHIFT_JIS,
  EUC_KR,
  REPLACEMENT,
  UTF_16BE,
  UTF_16LE,
  X_USER_DEFINED,
};

// The encoding a label names, matched after trimming ASCII white space and lower-casing
// ASCII letters ("  Latin1 " gives WINDOWS_1252); none for a label the standard lacks.
[[nodiscard]] std::optional<Encoding> encoding_for_label(std::string_view label);

// The standard's name of the encoding ("windows-1252", "UTF-16LE", "x-user-defined").
[[nodiscard]] std::string_view encoding_name(Encoding encoding);

// True for UTF-16BE and UTF-16LE.
[[nodiscard]] bool is_utf16(Encoding encoding);

// `bytes` decoded as `encoding` into UTF-8. Malformed sequences and unmapped bytes
// become U+FFFD; "replacement" gives one U+FFFD for any non-empty input;
// x-user-defined maps 0x80..0xFF to U+F780..U+F7FF.
[[nodiscard]] std::string decode(Encoding encoding, std::string_view bytes);

}  // namespace tavro::charset
