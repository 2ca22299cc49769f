// Map: the label table and names; the hand-written decoders (UTF-8, UTF-16,
// windows-1252, x-user-defined); the ICU path for every other encoding.
#include "platform/charset/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/text/utf8.hpp"

namespace tavro::charset {
namespace {

using platform::append_utf8;

struct LabelEntry {
  std::string_view label;
  Encoding encoding;
};

constexpr LabelEntry LABELS[] = {
#include "platform/charset/detail/labels.inc"
};

static_assert(std::ranges::is_sorted(LABELS, {}, &LabelEntry::label));

struct EncodingInfo {
  std::string_view name;      // the standard's name
  const char* icu_converter;  // nullptr where we decode by hand
};

// Indexed by Encoding. ICU's aliases are not the WHATWG labels, so each encoding names
// the converter whose table matches the standard's: GBK decodes as gb18030 (the standard
// gives GBK the gb18030 decoder), Big5 as Big5-HKSCS, EUC-KR as windows-949 and Shift_JIS
// as windows-31j, the supersets browsers decode.
constexpr std::array<EncodingInfo, 40> ENCODINGS = {{
    {"UTF-8", nullptr},
    {"IBM866", "ibm-866_P100-1995"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "iso-8859_10-1998"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "iso-8859_14-1998"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", nullptr},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "ibm-1168_P100-2002"},
    {"macintosh", "macos-0_2-10.2"},
    {"windows-874", "windows-874-2000"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", nullptr},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "macos-7_3-10.2"},
    {"GBK", "gb18030"},
    {"gb18030", "gb18030"},
    {"Big5", "ibm-1375_P100-2008"},
    {"EUC-JP", "euc-jp-2007"},
    {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949-2000"},
    {"replacement", nullptr},
    {"UTF-16BE", nullptr},
    {"UTF-16LE", nullptr},
    {"x-user-defined", nullptr},
}};

static_assert(ENCODINGS.size() == static_cast<std::size_t>(Encoding::X_USER_DEFINED) + 1);

constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The standard's UTF-8 decoder: each maximal ill-formed subpart becomes one U+FFFD.
// Runs of ASCII and of well-formed sequences are copied as they stand.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  std::size_t copied = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    }
    std::size_t j = i + 1;
    std::size_t seen = 0;
    if (needed > 0) {
      while (seen < needed && j < in.size()) {
        const unsigned char c = byte(j);
        if (c < lower || c > upper) break;
        lower = 0x80;
        upper = 0xBF;
        ++j;
        ++seen;
      }
    }
    if (needed > 0 && seen == needed) {
      i = j;
      continue;
    }
    out.append(in.substr(copied, i - copied));
    out += REPLACEMENT_UTF8;
    i = j;
    copied = i;
  }
  out.append(in.substr(copied));
  return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  const auto unit_at = [&](std::size_t k) -> char16_t {
    const auto a = static_cast<unsigned char>(in[k]);
    const auto b = static_cast<unsigned char>(in[k + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t i = 0;
  while (i + 1 < in.size()) {
    const char16_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < in.size()) {
        const char16_t next = unit_at(i);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (next - 0xDC00));
          continue;
        }
      }
      out += REPLACEMENT_UTF8;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += REPLACEMENT_UTF8;
    } else {
      append_utf8(out, unit);
    }
  }
  if (i < in.size()) out += REPLACEMENT_UTF8;  // a lone trailing byte
  return out;
}

// windows-1252's 0x80..0x9F row as the standard's index gives it; the five holes of the
// code page (0x81, 0x8D, 0x8F, 0x90, 0x9D) are the C1 controls of the same value.
constexpr std::array<char16_t, 32> WINDOWS_1252_HIGH_CONTROLS = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_windows_1252(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  for (const char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else if (b < 0xA0) {
      append_utf8(out, WINDOWS_1252_HIGH_CONTROLS[b - 0x80]);
    } else {
      append_utf8(out, b);
    }
  }
  return out;
}

// ISO-8859-16's upper half from 0xA0 (below it, the C1 controls and ASCII map to
// themselves). Debian's ICU data has no converter for it.
constexpr std::array<char16_t, 96> ISO_8859_16_HIGH = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

std::string decode_iso_8859_16(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  for (const char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0xA0) {
      append_utf8(out, b);
    } else {
      append_utf8(out, ISO_8859_16_HIGH[b - 0xA0]);
    }
  }
  return out;
}

std::string decode_x_user_defined(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  for (const char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      append_utf8(out, 0xF780 + (b - 0x80));
    }
  }
  return out;
}

// ICU's own substitution gives U+001A for an unmapped byte of some single-byte tables;
// the standard wants U+FFFD everywhere.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  static const UChar REPLACEMENT = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &REPLACEMENT, 1, 0, error);
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterOwner = std::unique_ptr<UConverter, ConverterCloser>;

// One converter per encoding and thread, opened on first use and reset before each call.
UConverter* thread_converter(Encoding encoding) {
  thread_local std::array<ConverterOwner, ENCODINGS.size()> converters;
  auto& slot = converters[static_cast<std::size_t>(encoding)];
  if (!slot) {
    UErrorCode error = U_ZERO_ERROR;
    ConverterOwner converter(
        ucnv_open(ENCODINGS[static_cast<std::size_t>(encoding)].icu_converter, &error));
    if (U_FAILURE(error) || !converter) return nullptr;
    ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &error);
    if (U_FAILURE(error)) return nullptr;
    slot = std::move(converter);
  }
  ucnv_reset(slot.get());
  return slot.get();
}

std::string decode_with_icu(Encoding encoding, std::string_view in) {
  UConverter* converter = thread_converter(encoding);
  // Every converter of the table is in Debian's ICU data; should one be missing, the text
  // stays readable as far as it is ASCII.
  if (!converter) return decode_windows_1252(in);

  // No encoding here makes more than one UTF-16 unit per input byte, save the one U+FFFD
  // a truncated final sequence may add; the loop still grows the buffer if one did.
  std::vector<UChar> units(in.size() + 16);
  const char* source = in.data();
  const char* const source_end = in.data() + in.size();
  std::size_t written = 0;
  for (;;) {
    UChar* target = units.data() + written;
    UErrorCode error = U_ZERO_ERROR;
    ucnv_toUnicode(converter, &target, units.data() + units.size(), &source, source_end, nullptr,
                   true, &error);
    written = static_cast<std::size_t>(target - units.data());
    if (error != U_BUFFER_OVERFLOW_ERROR) break;
    units.resize(units.size() * 2);
  }

  std::string out;
  out.reserve(written * 3);
  for (std::size_t k = 0; k < written; ++k) {
    const char32_t unit = units[k];
    if (unit >= 0xD800 && unit <= 0xDBFF && k + 1 < written && units[k + 1] >= 0xDC00 &&
        units[k + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[k + 1] - 0xDC00));
      ++k;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += REPLACEMENT_UTF8;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  std::string lower(label);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto* found =
      std::ranges::lower_bound(LABELS, std::string_view(lower), {}, &LabelEntry::label);
  if (found == std::end(LABELS) || found->label != lower) return std::nullopt;
  return found->encoding;
}

std::string_view encoding_name(Encoding encoding) {
  return ENCODINGS[static_cast<std::size_t>(encoding)].name;
}

bool is_utf16(Encoding encoding) {
  return encoding == Encoding::UTF_16BE || encoding == Encoding::UTF_16LE;
}

std::string decode(Encoding encoding, std::string_view bytes) {
  switch (encoding) {
    case Encoding::UTF_8: return decode_utf8(bytes);
    case Encoding::WINDOWS_1252: return decode_windows_1252(bytes);
    case Encoding::ISO_8859_16: return decode_iso_8859_16(bytes);
    case Encoding::UTF_16BE: return decode_utf16(bytes, true);
    case Encoding::UTF_16LE: return decode_utf16(bytes, false);
    case Encoding::X_USER_DEFINED: return decode_x_user_defined(bytes);
    case Encoding::REPLACEMENT:
      return bytes.empty() ? std::string() : std::string(REPLACEMENT_UTF8);
    default: return decode_with_icu(encoding, bytes);
  }
}

}  // namespace tavro::charset
