// UTF-8 encoding of one code point, for the platform readers that decode into UTF-8 (the
// character sets, the XML tokenizer, the workbook reader). The core has its own in
// core/unicode; the platform layers may not reach up to it.
//
// Threads: any. Header only, no state.
#pragma once

#include <string>

namespace tavro::platform {

// Appends `c` as UTF-8. The caller passes a Unicode scalar value (surrogates and values
// past U+10FFFF are its business to have replaced).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace tavro::platform
