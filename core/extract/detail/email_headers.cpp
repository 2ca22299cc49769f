// Map: characters and lines; Content-Type, its boundary and Content-Transfer-Encoding
// read as GMime reads them; one header block; the walk over parts and attached messages,
// step by step as GMime's parser takes them, noting where GMime may read otherwise; the
// blocks of any reading, bounded where the walk is not certain; the bound.
#include "core/extract/detail/email_headers.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <forward_list>
#include <memory>
#include <utility>

#include "core/unicode.hpp"

namespace tavro {
namespace {

// GMime parses a message/* part or a multipart nested deeper than this as content.
constexpr int MAX_LEVEL = 1024;
// GMime's read buffer: a field name must end (at its colon, or at a character that makes
// the line no header) within this many bytes of its line's start, else the parse stops
// as if the message ended there.
constexpr std::size_t FIELD_NAME_WINDOW = 128 + 4096;
// A line longer than GMime's read buffer is checked for a boundary a buffer at a time, so
// a boundary may open in its middle; the first such piece starts some 4 000 bytes in.
// Half that, for a margin.
constexpr std::size_t PIECE_OFFSET = 2048;
// Far inside long lines each open boundary is looked for once over the stretch, so the
// "--" of a style sheet or a comment cost nothing more. Bytes looked at times the
// boundaries looked for, at most, before the walk stops guessing: a line of millions of
// bytes inside a thousand nested multiparts would otherwise cost bytes times boundaries.
// Past it the reading counts uncertain, and the bound for any reading takes every "--"
// for a boundary.
constexpr std::size_t MAX_INSIDE_SCAN = std::size_t{1} << 28;
// Distinct boundaries the bound for any reading tells apart, at most; past them it takes
// every line beginning with "--" for a boundary. Real mail declares a handful.
constexpr std::size_t MAX_POSSIBLE_BOUNDARIES = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_lwsp(char c) { return is_blank(c) || c == '\r' || c == '\n'; }

// RFC 2045's token characters, as GMime counts them (bytes past ASCII included).
constexpr std::array<bool, 256> TOKEN_CHARS = [] {
  std::array<bool, 256> table{};
  for (int c = 33; c < 256; ++c) table[static_cast<std::size_t>(c)] = c != 127;
  for (const char c : std::string_view("()<>@,;:\\\"/[]?=")) {
    table[static_cast<unsigned char>(c)] = false;
  }
  return table;
}();
bool is_token(char c) { return TOKEN_CHARS[static_cast<unsigned char>(c)]; }

// The characters of a field name: neither its colon, nor a blank, nor a control.
constexpr std::array<bool, 256> NAME_CHARS = [] {
  std::array<bool, 256> table{};
  for (int c = 33; c < 256; ++c) table[static_cast<std::size_t>(c)] = c != 127 && c != ':';
  return table;
}();

// `text` equals `lower`, a name in lower case, in any case of ASCII letters.
bool iequals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != lower[i]) return false;
  }
  return true;
}

// A field name as GMime takes one: not empty, no blanks or control characters.
bool is_field_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return NAME_CHARS[static_cast<unsigned char>(c)];
  });
}

// `text` holds `lower`, a word in lower case, in any case of ASCII letters.
bool names(std::string_view text, std::string_view lower) {
  for (std::size_t i = 0; i + lower.size() <= text.size(); ++i) {
    if ((text[i] | 0x20) == lower[0] && iequals(text.substr(i, lower.size()), lower)) return true;
  }
  return false;
}

// A header value without the CRs that do not end a line. GMime takes no notice of such a
// CR in a boundary, so a word split by one may count as written without it.
std::string without_stray_cr(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\r' || (i + 1 < value.size() && value[i + 1] == '\n')) out += value[i];
  }
  return out;
}

// The index of the '\n' that ends the line starting at `pos`, or the end of `bytes`.
std::size_t line_end(std::string_view bytes, std::size_t pos) {
  const void* found = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
  return found == nullptr
             ? bytes.size()
             : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
}

// A header value read the way GMime reads a C string: NUL, or the end, stops it.
class Text {
 public:
  explicit Text(std::string_view text) : text_(text) {}
  [[nodiscard]] char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  [[nodiscard]] std::string_view span(std::size_t from, std::size_t to) const {
    return text_.substr(from, to - from);
  }

  void skip_lwsp(std::size_t& i) const {
    while (is_lwsp(at(i))) ++i;
  }
  // A comment, nested and with escapes; false (and `i` at the end) when it never closes.
  bool skip_comment(std::size_t& i) const {
    int depth = 1;
    ++i;
    while (at(i) != '\0' && depth > 0) {
      if (at(i) == '\\' && at(i + 1) != '\0') {
        ++i;
      } else if (at(i) == '(') {
        ++depth;
      } else if (at(i) == ')') {
        --depth;
      }
      ++i;
    }
    return depth == 0;
  }
  // Blanks and comments; `i` stays where it was when a comment never closes.
  bool skip_cfws(std::size_t& i) const {
    std::size_t j = i;
    skip_lwsp(j);
    while (at(j) == '(') {
      if (!skip_comment(j)) return false;
      skip_lwsp(j);
    }
    i = j;
    return true;
  }
  std::size_t skip_token(std::size_t i) const {
    while (is_token(at(i))) ++i;
    return i;
  }

 private:
  std::string_view text_;
};

struct MediaType {
  std::string_view type{};
  std::string_view subtype{};
  std::size_t end = 0;  // just after the subtype
};

// "type/subtype", blanks and comments around the slash allowed; the type may be empty,
// the subtype may not.
std::optional<MediaType> parse_media_type(const Text& text) {
  std::size_t start = 0;
  text.skip_cfws(start);
  std::size_t i = text.skip_token(start);
  MediaType media{.type = text.span(start, i)};
  start = i;
  text.skip_cfws(start);
  if (text.at(start) != '/') return std::nullopt;
  ++start;
  text.skip_cfws(start);
  i = text.skip_token(start);
  if (i == start) return std::nullopt;
  media.subtype = text.span(start, i);
  media.end = i;
  return media;
}

// Where a piece of a header value stands, from its first byte to just after its last.
struct Span {
  std::size_t from = 0;
  std::size_t to = 0;
};

// A parameter's value: a quoted string (unescaped; one that never closes keeps its
// opening quote), else everything to the next ';' without the blanks before it.
struct ParamValue {
  std::string value{};
  bool found = false;
};

ParamValue decode_value(const Text& text, std::size_t& i) {
  text.skip_cfws(i);
  if (text.at(i) == '"') {
    const std::size_t start = i++;
    bool escaped = false;
    while (text.at(i) != '\0' && text.at(i) != '"') {
      if (text.at(i++) == '\\' && text.at(i) != '\0') {
        escaped = true;
        ++i;
      }
    }
    std::string_view raw;
    if (text.at(i) == '"') {
      raw = text.span(start + 1, i);
      ++i;
    } else {
      raw = text.span(start, i);
    }
    ParamValue out{.found = true};
    if (!escaped) {
      out.value = raw;
      return out;
    }
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '\\') ++k;
      if (k < raw.size()) out.value += raw[k];
    }
    return out;
  }
  const std::size_t start = i;
  std::size_t end = i;
  while (text.at(end) != '\0' && text.at(end) != ';') ++end;
  while (end > start && is_lwsp(text.at(end - 1))) --end;
  if (end == start) return {};
  i = end;
  return {std::string(text.span(start, end)), true};
}

// What a Content-Type says of the boundary: none, a value, or a form only GMime's own
// parser reads exactly (encoded words, charsets to convert, bytes past ASCII).
struct Boundary {
  enum class Kind { None, Value, GMimeOnly } kind = Kind::None;
  std::string value{};
};

// RFC 2231's %XX escapes undone; a '%' without two hex digits stays.
std::string hex_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) &&
        g_ascii_isxdigit(text[i + 2])) {
      out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 +
                               g_ascii_xdigit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An RFC 2231 value's "charset'language'" prefix taken off; false when it names a
// charset other than ASCII or UTF-8, which GMime would convert.
bool without_charset(std::string& value) {
  const auto quote = value.find('\'');
  if (quote == std::string::npos) return true;
  const std::string_view charset = std::string_view(value).substr(0, quote);
  if (!charset.empty() && !iequals(charset, "us-ascii") && !iequals(charset, "utf-8")) {
    return false;
  }
  const auto second = value.find('\'', quote + 1);
  value.erase(0, second == std::string::npos ? value.size() : second + 1);
  return true;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 128) return false;
  }
  return true;
}

// One parameter of a list: its name, its RFC 2231 piece number (-1 for none) and whether
// its value is %-escaped, and the value.
struct Param {
  std::string_view name{};
  int piece = -1;
  bool escaped = false;
  ParamValue value{};
  Span span{};  // from the name to the end of the value
};

// The parameter at `i`, as GMime reads one; nothing when it is malformed (then `i` stays).
std::optional<Param> decode_param(const Text& text, std::size_t& i) {
  std::size_t p = i;
  text.skip_cfws(p);
  const std::size_t name_start = p;
  while (is_token(text.at(p)) && text.at(p) != '*') ++p;
  Param param{.name = text.span(name_start, p)};
  std::size_t after = i;
  bool rfc2231 = false;
  if (!param.name.empty()) {
    text.skip_cfws(p);
    if (text.at(p) == '*') {
      rfc2231 = true;
      ++p;
      text.skip_cfws(p);
      if (text.at(p) == '=') {
        param.escaped = true;
      } else {
        // A piece number, as GMime reads it: digits while they fit in an int.
        text.skip_cfws(p);
        int number = 0;
        bool overflow = false;
        for (; text.at(p) >= '0' && text.at(p) <= '9'; ++p) {
          const int digit = text.at(p) - '0';
          if (number > (INT_MAX - digit) / 10) overflow = true;
          if (!overflow) number = number * 10 + digit;
        }
        param.piece = number;
        text.skip_cfws(p);
        if (text.at(p) == '*') {
          ++p;
          param.escaped = true;
          text.skip_cfws(p);
        }
      }
    }
    after = p;
  }
  if (text.at(after) == '=') {
    ++after;
    param.value = decode_value(text, after);
  }
  if (param.name.empty() || !param.value.found) return std::nullopt;
  if (!rfc2231) param.piece = -1;
  param.span = {name_start, after};
  i = after;
  return param;
}

// The value GMime makes of a boundary in RFC 2231 pieces: the pieces in the order of
// their numbers, unescaped, the first one's charset prefix taken off.
Boundary joined_pieces(std::vector<Param>& pieces) {
  Param& first = pieces.front();
  if (first.escaped && !without_charset(first.value.value)) return {Boundary::Kind::GMimeOnly};
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Param& a, const Param& b) { return a.piece < b.piece; });
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    // GMime's sort is not stable: pieces of one number join in no certain order.
    if (pieces[k].piece == pieces[k - 1].piece) return {Boundary::Kind::GMimeOnly};
  }
  std::string value;
  for (const Param& piece : pieces) {
    value += piece.escaped ? hex_decoded(piece.value.value) : piece.value.value;
  }
  if (!is_ascii(value)) return {Boundary::Kind::GMimeOnly};
  return {Boundary::Kind::Value, std::move(value)};
}

// The first "boundary" parameter of the list at `i`, walked as GMime walks it: a
// malformed parameter is skipped when a ';' follows it and ends the list otherwise; RFC
// 2231 pieces of one name count as one parameter, where the first of them stands.
// Where the parameters it reads stand goes to `params`, when given.
Boundary find_boundary(const Text& text, std::size_t i, std::vector<Span>* params = nullptr) {
  std::vector<Param> pieces;
  const auto read_from = [params](Boundary found, const Param& param) {
    if (params != nullptr) params->push_back(param.span);
    return found;
  };
  text.skip_cfws(i);
  do {
    std::optional<Param> param = decode_param(text, i);
    if (!param) {
      text.skip_cfws(i);
      if (text.at(i) == ';') continue;
      break;
    }
    if (iequals(param->name, "boundary")) {
      if (param->piece >= 0) {
        pieces.push_back(std::move(*param));
      } else if (pieces.empty()) {
        std::string& value = param->value.value;
        if (param->escaped) {
          // One escaped value: charset prefix, then %XX.
          if (!without_charset(value)) return read_from({Boundary::Kind::GMimeOnly}, *param);
          value = hex_decoded(value);
          if (!is_ascii(value)) return read_from({Boundary::Kind::GMimeOnly}, *param);
          return read_from({Boundary::Kind::Value, std::move(value)}, *param);
        }
        // GMime decodes encoded words in a value, and a value not in UTF-8 from the
        // locale's charset.
        const bool plain =
            value.find("=?") == std::string::npos &&
            g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr);
        if (!plain) return read_from({Boundary::Kind::GMimeOnly}, *param);
        return read_from({Boundary::Kind::Value, std::move(value)}, *param);
      }
    }
    text.skip_cfws(i);
  } while (text.at(i++) == ';');
  if (pieces.empty()) return {};
  if (params != nullptr) {
    for (const Param& piece : pieces) params->push_back(piece.span);
  }
  return joined_pieces(pieces);
}

// A Content-Type value's media type and boundary parameter, as GMime reads them, and
// where the boundary's parameters stand when `params` is given.
struct ContentTypeParts {
  std::optional<MediaType> media;
  Boundary boundary;
};

ContentTypeParts content_type_parts(const Text& text, std::vector<Span>* params = nullptr) {
  ContentTypeParts parts{.media = parse_media_type(text), .boundary = {}};
  if (!parts.media) return parts;
  std::size_t i = parts.media->end;
  text.skip_cfws(i);
  while (text.at(i) != '\0' && text.at(i) != ';') ++i;
  if (text.at(i) != ';' || text.at(i + 1) == '\0') return parts;
  parts.boundary = find_boundary(text, i + 1, params);
  return parts;
}

// The boundary GMime takes from a multipart's Content-Type value. GMime reads the value
// unfolded: every CR and LF taken out and the blanks at its end trimmed. So a fold inside
// the boundary leaves its blank alone, and a quote that never closes keeps the boundary
// to the end of the value's last word.
std::optional<std::string> multipart_boundary(std::string_view raw) {
  std::string_view value = raw;
  while (!value.empty() && is_lwsp(value.back())) value.remove_suffix(1);
  std::string unfolded;
  if (value.find('\n') != std::string_view::npos || value.find('\r') != std::string_view::npos) {
    unfolded.assign(value);
    std::erase_if(unfolded, [](char c) { return c == '\r' || c == '\n'; });
    while (!unfolded.empty() && is_blank(unfolded.back())) unfolded.pop_back();
    value = unfolded;
  }
  Boundary boundary = content_type_parts(Text(value)).boundary;
  if (boundary.kind == Boundary::Kind::Value) return std::move(boundary.value);
  if (boundary.kind == Boundary::Kind::None) return std::nullopt;
  // Rare forms: GMime's own parser, for this header alone.
  static const bool gmime_ready = (g_mime_init(), true);
  static_cast<void>(gmime_ready);
  const std::string copy(value);
  const std::unique_ptr<GMimeContentType, decltype(&g_object_unref)> type(
      g_mime_content_type_parse(nullptr, copy.c_str()), &g_object_unref);
  const char* found = type ? g_mime_content_type_get_parameter(type.get(), "boundary") : nullptr;
  if (found == nullptr) return std::nullopt;
  return std::string(found);
}

// A Content-Transfer-Encoding that hides an attached message from GMime's parser.
bool is_encoding_that_hides(std::string_view value) {
  const Text text(value);
  std::size_t i = 0;
  text.skip_lwsp(i);
  const auto is = [&](std::string_view name) {
    for (std::size_t k = 0; k < name.size(); ++k) {
      if (g_ascii_tolower(text.at(i + k)) != name[k]) return false;
    }
    const char next = text.at(i + name.size());
    return next == '\0' || is_lwsp(next);
  };
  return is("base64") || is("quoted-printable") || is("uuencode") || is("x-uuencode") ||
         is("x-uue");
}

bool is_message_subtype(std::string_view subtype) {
  return iequals(subtype, "rfc822") || iequals(subtype, "rfc2822") || iequals(subtype, "global") ||
         iequals(subtype, "news");
}

// Where a header that runs from `start` past `limit` ends when cut: after the last fold,
// blank or comma in the second half of what may stay, so no word, encoded word or
// address is split; else at `limit`, on a whole character. Trailing separators go too.
std::size_t cut_header(std::string_view bytes, std::size_t start, std::size_t limit) {
  std::size_t end = start + without_cut_character(bytes.substr(start, limit - start)).size();
  for (std::size_t i = limit; i > start + (limit - start) / 2; --i) {
    const char c = bytes[i - 1];
    if (c == '\n' || is_blank(c) || c == ',') {
      end = i - 1;
      break;
    }
  }
  while (end > start && (is_lwsp(bytes[end - 1]) || bytes[end - 1] == ',')) --end;
  return end;
}

bool is_part_header(std::string_view name) {
  return iequals(name, "content-type") || iequals(name, "content-transfer-encoding") ||
         iequals(name, "content-disposition");
}

// What decides where a line is a boundary (GMime's order: the innermost first, and of
// each its end boundary before it).
enum class Found { None, End, Immediate, ImmediateEnd, Parent, ParentEnd };

// True when `line` (without its '\n') is `boundary` followed by blanks at most.
bool is_boundary_line(std::string_view line, std::string_view boundary) {
  if (!line.starts_with(boundary)) return false;
  for (std::size_t i = boundary.size(); i < line.size(); ++i) {
    if (!is_lwsp(line[i])) return false;
  }
  return true;
}

// The walk. In bounding mode it writes a copy only once a header has to change; the
// copy's headers are what the rest of the walk reads, as GMime will read them.
class HeaderWalk {
 public:
  HeaderWalk(std::string_view message, bool bounding,
             std::vector<EmailHeaderField>* fields = nullptr)
      : message_(message), bounding_(bounding), fields_(fields) {}

  void run() {
    Block block;
    if (!read_block(block, true)) return;
    const Media media = media_of(block, false);
    if (media.multipart) {
      multipart(block, media, 0);
    } else {
      leaf(block, media, 0);
    }
  }

  // Where the walk is not certain how GMime reads the message, every block some reading
  // of GMime's could take for headers is bounded instead, and no other: the message's
  // first; the lines from every line that may be a boundary on (one that begins with, or
  // holds far inside, a boundary some reading may have opened: each multipart
  // Content-Type of a block bounded here counts open from there on); and the block after
  // one whose last Content-Type GMime may see, or the type GMime gives a part without one
  // it reads (a message for a part of a digest, never for an attached message's own
  // headers), may make its content an attached message. However GMime joins the lines of
  // a block (lines led by a blank under a boundary line are none of its folds), content whose
  // Content-Types are neither multipart nor message holds no block, and a ruler of dashes
  // no boundary. In the blocks, a line with a colon is taken for a header, with its
  // folds. Only such headers are cut or left out, so text GMime reads as content loses at
  // most the tail of a line past the bound, or lines shaped like headers past the total.
  void run_any_reading() {
    const std::size_t n = message_.size();
    pos_ = 0;
    bool in_block = true;
    while (pos_ < n) {
      if (in_block) {
        in_block = any_reading_block();
        continue;
      }
      const std::size_t opener = next_opener(pos_);
      if (opener == std::string_view::npos) break;
      pos_ = opener;
      in_block = true;
    }
  }

  [[nodiscard]] bool certain() const { return certain_; }

  [[nodiscard]] std::optional<std::string> result() {
    if (!changed_) return std::nullopt;
    out_.append(message_.substr(copied_));
    return std::move(out_);
  }

 private:
  // The headers of one block that decide what follows it. Values are as GMime holds
  // them: what stays of the header after the colon, and its line break.
  struct Block {
    std::string_view content_type;  // the last
    bool has_content_type = false;
    std::string_view transfer_encoding;  // the first
    bool has_transfer_encoding = false;
    std::size_t kept = 0;  // headers kept in this block
  };

  struct Media {
    bool multipart = false;
    bool digest = false;
    bool message = false;  // message/rfc822 or its kin
  };

  // A part without a Content-Type GMime can read is text/plain, or in a digest an
  // attached message.
  static Media media_of(const Block& block, bool in_digest) {
    std::optional<MediaType> media;
    if (block.has_content_type) media = parse_media_type(Text(block.content_type));
    if (!media) return {.message = in_digest};
    if (iequals(media->type, "multipart")) {
      return {.multipart = true, .digest = iequals(media->subtype, "digest")};
    }
    return {.message = iequals(media->type, "message") && is_message_subtype(media->subtype)};
  }

  // One header block from pos_, which ends after its empty line, at a boundary line or at
  // the end. False
  // where GMime's parse stops: a first line of the message that is no header, or a field
  // name that does not end within its read buffer or before the end.
  bool read_block(Block& block, bool message_start) {
    const std::size_t n = message_.size();
    // After a line without a field name, where GMime's read buffer falls decides whether
    // it takes the next line for a header of its own.
    bool nameless = false;
    while (pos_ < n) {
      const std::size_t start = pos_;
      if (message_[start] == '\n' ||
          (message_[start] == '\r' && start + 1 < n && message_[start + 1] == '\n')) {
        pos_ = line_end(message_, start) + 1;
        return true;
      }
      // A line that is one of the open boundaries ends the block, a header or not; the
      // content after the block starts there, and so ends at once.
      if (!bounds_.empty() && message_[start] == '-') {
        const std::string_view line = current_line();
        if (certain_ && (nameless ? may_hold_open_boundary(line) : reads_its_own_way(line))) {
          certain_ = false;
        }
        if (check_boundary(line) != Found::None) return true;
      }
      bool valid = message_[start] != ':';
      std::size_t i = start;
      if (valid) {
        // A field name: up to its colon, blanks only before the colon, no control
        // characters.
        while (i < n && NAME_CHARS[static_cast<unsigned char>(message_[i])]) ++i;
        if (i < n && is_blank(message_[i])) {
          while (i < n && is_blank(message_[i])) ++i;
          if (i < n && message_[i] != ':') valid = false;
        } else if (i < n && message_[i] != ':') {
          valid = false;
        }
        if (i >= n || i - start >= FIELD_NAME_WINDOW) {
          if (i < n) certain_ = false;
          pos_ = n;
          return false;
        }
      }
      // A line that is no header is skipped while the block has none yet (the message's
      // first line must be a header or an mbox line); after one, or as the last line of
      // the message, it is taken with its folds and judged again when complete, and there
      // a line that opens with its colon is a header with an empty name.
      if (!valid && block.kept == 0 && message_start && !starts_mbox_line(start, i - start)) {
        pos_ = n;
        return false;
      }
      std::size_t end = line_end(message_, start);
      const bool taken = valid || block.kept > 0 || end == n;
      if (taken) {
        while (end + 1 < n && is_blank(message_[end + 1])) end = line_end(message_, end + 1);
      }
      pos_ = end < n ? end + 1 : n;
      if (taken && (valid || message_[start] == ':')) {
        // A header behind a line without a field name (GMime may take it into that line)
        // leaves the reading uncertain.
        if (nameless) certain_ = false;
        header(block, start, i, end);
      } else if (block.kept > 0 || !message_start || end - start > PIECE_OFFSET) {
        // (A short mbox line before a message's first header is read before the buffer
        // could fall inside what follows it.)
        nameless = true;
      }
    }
    return true;
  }

  // One block of run_any_reading from pos_, to its empty line or the end; whether the
  // block after it may be an attached message's.
  bool any_reading_block() {
    const std::size_t n = message_.size();
    const char* data = message_.data();
    Block block;
    // Some Content-Type of the block is a message's.
    bool message = false;
    // Since the last line that may open a block of its own, the last Content-Type gives
    // no type GMime reads (or there is none): the part has the type GMime gives a part
    // without one.
    bool untyped = true;
    // Lines without a field name GMime reads, which may hide the headers after them.
    bool nameless = false;
    // A line after the first that may open a block: the block may be read in pieces.
    bool opened_inside = false;
    // Since the last line that may open a block, which may be a boundary: the lines
    // after it may be a part's headers, where a digest gives a part without a type a
    // message. An attached message's own headers are not a part's, and GMime gives
    // them the type of a part outside any digest.
    bool part = false;
    bool part_nameless = false;
    const std::size_t first = pos_;
    while (pos_ < n) {
      const std::size_t start = pos_;
      const std::size_t first_end = line_end(message_, start);
      if (first_end == start || (first_end == start + 1 && data[start] == '\r')) {
        pos_ = first_end < n ? first_end + 1 : n;
        // An attached message in base64, quoted-printable or uuencode is content, where
        // no reading can miss its encoding or read the block in pieces.
        const bool hidden = block.has_transfer_encoding &&
                            is_encoding_that_hides(block.transfer_encoding) && !nameless &&
                            !opened_inside;
        return (message && !hidden) || (digest_possible_ && part && (untyped || part_nameless));
      }
      // A boundary line ends at its line break: lines after it that begin with a blank
      // are no folds of it, but lines of the part's headers without a field name. Where
      // GMime may find the boundary far inside a long line, what follows it in the line
      // may start a header whose folds they are, and they are taken with the line too.
      const bool opener = may_open_block(start, first_end);
      std::size_t end = first_end;
      if (!opener || first_end - start > PIECE_OFFSET) {
        while (end + 1 < n && is_blank(data[end + 1])) end = line_end(message_, end + 1);
      }
      pos_ = end < n ? end + 1 : n;
      const void* colon = std::memchr(data + start, ':', first_end - start);
      const std::size_t at = colon == nullptr
                                 ? first_end
                                 : static_cast<std::size_t>(static_cast<const char*>(colon) - data);
      std::string_view name = message_.substr(start, at - start);
      while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
      if (opener) {
        untyped = true;
        opened_inside = opened_inside || start != first;
        part = true;
        part_nameless = end != first_end;
        nameless = nameless || part_nameless;
      } else if (colon == nullptr || !is_field_name(name)) {
        nameless = true;
        part_nameless = true;
      }
      if (colon == nullptr) continue;
      const std::size_t kept = block.kept;
      header(block, start, at, end);
      // A Content-Type left out past the total is one GMime never sees.
      if (block.kept == kept || !iequals(name, "content-type")) continue;
      // As GMime reads the type; where a stray CR may make it read otherwise, as written
      // without the CR too.
      const std::string_view raw = block.content_type;
      const std::string value = without_stray_cr(raw);
      const bool stray = value.size() != raw.size();
      const std::optional<MediaType> media = parse_media_type(Text(raw));
      // GMime reads the last Content-Type of a block.
      untyped = !media || stray;
      const bool multipart = media && iequals(media->type, "multipart");
      message = message || (stray && names(value, "message")) ||
                (media && iequals(media->type, "message") && is_message_subtype(media->subtype));
      if (multipart || (stray && names(value, "multipart"))) {
        const bool digest = multipart ? iequals(media->subtype, "digest") : names(value, "digest");
        open_possible_boundary(value, digest);
      }
    }
    return false;
  }

  // The boundary of a Content-Type that may be a multipart's, open in some reading from
  // here on; in a digest, a part without a type GMime reads is a message.
  void open_possible_boundary(std::string_view value, bool digest) {
    if (digest) digest_possible_ = true;
    if (any_boundary_) return;
    std::optional<std::string> boundary = multipart_boundary(value);
    if (!boundary) return;
    std::string end = "--" + *boundary + "--";
    if (std::find(bounds_.begin(), bounds_.end(), end) != bounds_.end()) return;
    // A boundary that still holds a CR or LF once unfolded (an encoded word may decode to
    // one) is one GMime may read otherwise.
    if (bounds_.size() == MAX_POSSIBLE_BOUNDARIES || end.find_first_of("\r\n") != end.npos) {
      any_boundary_ = true;
      return;
    }
    bounds_.push_back(std::move(end));
  }

  // A line from `start` to `end` (its '\n') after which some reading may find a part's
  // headers: a boundary line of an open boundary (an end boundary opens no part), or a
  // line so long that GMime checks it a piece at a time, beginning with an open boundary
  // or holding one far inside.
  bool may_open_block(std::size_t start, std::size_t end) {
    std::string_view line = message_.substr(start, end - start);
    if (line.starts_with("--")) {
      if (line.size() > PIECE_OFFSET) {
        if (starts_with_open_boundary(line)) return true;
      } else {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (any_boundary_ || std::any_of(bounds_.begin(), bounds_.end(), [&](const std::string& b) {
              return is_boundary_line(line, std::string_view(b).substr(0, b.size() - 2));
            })) {
          return true;
        }
      }
    }
    if (end - start <= PIECE_OFFSET || (bounds_.empty() && !any_boundary_)) return false;
    const std::size_t far = start + PIECE_OFFSET;
    if (!any_boundary_) {
      const Inside inside = open_boundary_within(far, end);
      if (inside != Inside::OverBudget) return inside == Inside::Found;
      any_boundary_ = true;
    }
    return memmem(message_.data() + far, end - far, "--", 2) != nullptr;
  }

  // The start of the next line at or after `from` (a line's start) that may open a
  // block, or npos. The block is read from that line on: where GMime checks a long line
  // a piece at a time, what follows its boundary within the line may be read as a header.
  std::size_t next_opener(std::size_t from) {
    if (bounds_.empty() && !any_boundary_) return std::string_view::npos;
    const std::size_t n = message_.size();
    for (std::size_t start = from; start < n;) {
      const std::size_t end = line_end(message_, start);
      if (may_open_block(start, end)) return start;
      start = end + 1;
    }
    return std::string_view::npos;
  }

  // Whether `line` (from its start) begins with one of the open boundaries; in the bound
  // for any reading, with "--" once the boundaries are past telling apart.
  bool starts_with_open_boundary(std::string_view line) const {
    if (any_boundary_) return line.starts_with("--");
    return std::any_of(bounds_.begin(), bounds_.end(), [&](const std::string& end) {
      return line.starts_with(std::string_view(end).substr(0, end.size() - 2));
    });
  }

  enum class Inside { None, Found, OverBudget };

  // Whether one of the open boundaries stands between `from` and `end`, each looked for
  // once over the stretch; OverBudget, without looking, past MAX_INSIDE_SCAN.
  Inside open_boundary_within(std::size_t from, std::size_t end) {
    if (from >= end || bounds_.empty()) return Inside::None;
    const std::size_t cost = (end - from) * bounds_.size();
    if (cost > MAX_INSIDE_SCAN - inside_scanned_) return Inside::OverBudget;
    inside_scanned_ += cost;
    for (const std::string& bound : bounds_) {
      if (memmem(message_.data() + from, end - from, bound.data(), bound.size() - 2) != nullptr) {
        return Inside::Found;
      }
    }
    return Inside::None;
  }

  // A NUL, or a CR that does not end its line, between `from` and `to` (a '\n' or the
  // end): GMime reads such a line in ways the walk does not follow.
  bool has_odd_bytes(std::size_t from, std::size_t to) const {
    const char* data = message_.data();
    if (std::memchr(data + from, '\0', to - from) != nullptr) return true;
    for (const char* cr = static_cast<const char*>(std::memchr(data + from, '\r', to - from));
         cr != nullptr;
         cr = static_cast<const char*>(std::memchr(cr + 1, '\r', data + to - cr - 1))) {
      if (cr + 1 >= data + message_.size() || cr[1] != '\n') return true;
    }
    return false;
  }

  // A line beginning with "--" (its '\n' left out) that GMime may take for a boundary
  // where the walk does not, or not where it does: one holding stray bytes, or one so
  // long that GMime checks it a piece at a time, that begins with an open boundary or
  // holds one far inside. A ruler of dashes matches none.
  bool reads_its_own_way(std::string_view line) {
    const std::size_t start = static_cast<std::size_t>(line.data() - message_.data());
    if (line.size() <= PIECE_OFFSET && !has_odd_bytes(start, start + line.size())) return false;
    return may_hold_open_boundary(line);
  }

  // A line beginning with "--" that begins with an open boundary, or holds one where
  // GMime may check a piece of it on its own.
  bool may_hold_open_boundary(std::string_view line) {
    if (starts_with_open_boundary(line)) return true;
    if (line.size() <= PIECE_OFFSET) return false;
    const std::size_t start = static_cast<std::size_t>(line.data() - message_.data());
    return open_boundary_within(start + PIECE_OFFSET, start + line.size()) != Inside::None;
  }

  // An mbox "From " line (or ">From "), which may open a message before its headers.
  bool starts_mbox_line(std::size_t start, std::size_t length) const {
    if (length > 0 && message_[start] == '>') {
      ++start;
      --length;
    }
    return length >= 5 && message_.compare(start, 5, "From ") == 0;
  }

  // A header from `start`, its colon at `colon`, its last line ending at the '\n' at
  // `newline` (or the end): kept, cut or left out, and noted in `block`.
  void header(Block& block, std::size_t start, std::size_t colon, std::size_t newline) {
    std::string_view name = message_.substr(start, colon - start);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    std::size_t end = newline;
    if (end > start && end < message_.size() && message_[end - 1] == '\r') --end;
    std::size_t kept = end;
    std::string_view added;  // what a cut Content-Type keeps of its boundary past the cut
    if (bounding_) {
      if (end - start > MAX_EMAIL_HEADER_BYTES) {
        kept = cut_header(message_, start, start + MAX_EMAIL_HEADER_BYTES);
        if (iequals(name, "content-type")) {
          added = cut_values_.emplace_front(boundary_past_cut(start, colon, end, kept));
        }
      }
      const std::size_t size = kept - start + added.size();
      if (past_total_ || header_text_ + size > MAX_EMAIL_HEADER_TEXT) {
        // Once the total is passed, only the headers that make the parts are kept.
        const bool part_header = is_part_header(name);
        if (!part_header) past_total_ = true;
        if (!part_header ||
            header_text_ + size > MAX_EMAIL_HEADER_TEXT + MAX_EMAIL_PART_HEADER_RESERVE) {
          // Left out with its line break: the next line opens the next header.
          keep_until(start);
          copied_ = newline < message_.size() ? newline + 1 : newline;
          return;
        }
      }
      header_text_ += size;
      if (kept != end) {
        keep_until(kept);
        out_ += added;
        copied_ = end;
      }
    }
    ++block.kept;
    // The value GMime holds: the kept text after the colon and the line's break.
    const std::size_t value_end = newline < message_.size() ? newline + 1 : newline;
    std::string_view value = message_.substr(colon + 1, value_end - colon - 1);
    if (kept != end) {
      std::string& joined = cut_values_.emplace_front(message_.substr(colon + 1, kept - colon - 1));
      joined.append(added);
      joined.append(message_.substr(end, value_end - end));
      value = joined;
    }
    value = value.substr(0, std::min(value.size(), value.find('\0')));
    if (fields_ != nullptr) fields_->push_back({name, value});
    if (iequals(name, "content-type")) {
      block.content_type = value;
      block.has_content_type = true;
    } else if (!block.has_transfer_encoding && iequals(name, "content-transfer-encoding")) {
      block.transfer_encoding = value;
      block.has_transfer_encoding = true;
    } else {
      return;
    }
    // A header that decides how what follows is read, holding bytes GMime reads its own
    // way, leaves the reading uncertain.
    if (certain_ && has_odd_bytes(start, newline)) certain_ = false;
  }

  // A Content-Type cut at `kept` whose boundary stood past the cut keeps its media type
  // and the boundary's parameters alone: `kept` moves back to the end of the media type,
  // and the parameters follow it. Nothing changes where the boundary was kept, or where
  // there is none.
  std::string boundary_past_cut(std::size_t start, std::size_t colon, std::size_t end,
                                std::size_t& kept) const {
    const std::size_t value_start = colon + 1;
    const Text text(message_.substr(value_start, end - value_start));
    std::vector<Span> params;
    const ContentTypeParts parts = content_type_parts(text, &params);
    const bool lost = std::any_of(params.begin(), params.end(),
                                  [&](const Span& span) { return value_start + span.to > kept; });
    if (!parts.media || !lost) return {};
    std::string added;
    for (const Span& span : params) added.append("; ").append(text.span(span.from, span.to));
    const std::size_t media_end = value_start + parts.media->end;
    // Boundary parameters that fill the bound themselves are cut with the rest.
    if (media_end - start + added.size() > MAX_EMAIL_HEADER_BYTES) return {};
    kept = media_end;
    return added;
  }

  void keep_until(std::size_t end) {
    if (!changed_) out_.reserve(message_.size());
    changed_ = true;
    out_.append(message_.substr(copied_, end - copied_));
  }

  // The line at pos_, without its '\n'.
  std::string_view current_line() const {
    return message_.substr(pos_, line_end(message_, pos_) - pos_);
  }

  Found check_boundary(std::string_view line) const {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("--")) return Found::None;
    for (std::size_t k = bounds_.size(); k-- > 0;) {
      const std::string_view end = bounds_[k];
      const bool innermost = k + 1 == bounds_.size();
      if (is_boundary_line(line, end)) return innermost ? Found::ImmediateEnd : Found::ParentEnd;
      if (is_boundary_line(line, end.substr(0, end.size() - 2))) {
        return innermost ? Found::Immediate : Found::Parent;
      }
    }
    return Found::None;
  }

  // Content up to the next line that is one of the open boundaries, left at pos_.
  Found scan_content() {
    const std::size_t n = message_.size();
    if (!bounds_.empty()) {
      for (std::size_t line = next_content_dash_line(pos_); line != std::string_view::npos;
           line = next_content_dash_line(line + 1)) {
        pos_ = line;
        const std::string_view text = current_line();
        if (certain_ && reads_its_own_way(text)) certain_ = false;
        const Found found = check_boundary(text);
        if (found != Found::None) return found;
      }
    }
    pos_ = n;
    return Found::End;
  }

  // next_dash_line within a multipart's content; on the way, a line that holds "--" and
  // an open boundary so far from its start that GMime may check that piece of the line
  // for a boundary on its own makes the reading uncertain.
  std::size_t next_content_dash_line(std::size_t from) {
    const std::size_t n = message_.size();
    const char* data = message_.data();
    std::size_t i = from;
    while (i < n) {
      const void* dash = std::memchr(data + i, '-', n - i);
      if (dash == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(dash) - data);
      if (i > 0 && data[i - 1] != '\n') {
        const std::size_t end = line_end(message_, i);
        if (certain_ && end - i >= 3) note_boundary_inside(i, end);
        i = end + 1;
      } else if (i + 1 < n && data[i + 1] == '-') {
        return i;
      } else {
        ++i;
      }
    }
    return std::string_view::npos;
  }

  // The line's bytes from `from` to `end` that lie PIECE_OFFSET or more from its start
  // (most lines have none), looked at for an open boundary.
  void note_boundary_inside(std::size_t from, std::size_t end) {
    const char* data = message_.data();
    // The line's start, looked for no further back than PIECE_OFFSET (a line begins a
    // few dozen bytes before its first dash, as a rule).
    const std::size_t floor = from - std::min(from, PIECE_OFFSET);
    const void* newline = memrchr(data + floor, '\n', from - floor);
    const std::size_t line_start =
        newline == nullptr ? floor
                           : static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1;
    std::size_t k = from;
    if (line_start > floor || line_start == 0 || data[line_start - 1] == '\n') {
      k = std::max(from, line_start + PIECE_OFFSET);
    }
    if (open_boundary_within(k, end) != Inside::None) certain_ = false;
  }

  bool skip_line() {
    const std::size_t end = line_end(message_, pos_);
    pos_ = end < message_.size() ? end + 1 : end;
    return end < message_.size();
  }

  bool at_innermost(bool end) const {
    std::string_view line = current_line();
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view boundary = bounds_.back();
    return is_boundary_line(line, end ? boundary : boundary.substr(0, boundary.size() - 2));
  }

  Found multipart(const Block& block, const Media& media, int depth) {
    std::optional<std::string> boundary;
    if (block.has_content_type) boundary = multipart_boundary(block.content_type);
    if (!boundary || depth >= MAX_LEVEL) return scan_content();
    std::string& end = bounds_.emplace_back();
    end.reserve(boundary->size() + 4);
    end.append("--").append(*boundary).append("--");
    Found found = scan_content();
    while (found == Found::Immediate) {
      if (!skip_line()) {
        found = Found::End;
        break;
      }
      Block part;
      if (!read_block(part, false)) {
        found = Found::End;
        break;
      }
      const Media part_media = media_of(part, media.digest);
      found = part_media.multipart ? multipart(part, part_media, depth + 1)
                                   : leaf(part, part_media, depth + 1);
    }
    if (found == Found::ImmediateEnd) {
      skip_line();
      bounds_.pop_back();
      return scan_content();
    }
    bounds_.pop_back();
    if (found == Found::ParentEnd && at_innermost(true)) return Found::ImmediateEnd;
    if (found == Found::Parent && at_innermost(false)) return Found::Immediate;
    return found;
  }

  Found leaf(const Block& block, const Media& media, int depth) {
    if (!media.message || depth >= MAX_LEVEL ||
        (block.has_transfer_encoding && is_encoding_that_hides(block.transfer_encoding))) {
      return scan_content();
    }
    // An attached message: headers of its own, unless a boundary closes it at once.
    if (!bounds_.empty()) {
      if (pos_ >= message_.size()) return Found::End;
      const Found found = check_boundary(current_line());
      if (found != Found::None) return found;
    }
    Block inner;
    if (!read_block(inner, false)) return Found::End;
    const Media inner_media = media_of(inner, false);
    return inner_media.multipart ? multipart(inner, inner_media, depth + 2)
                                 : leaf(inner, inner_media, depth + 2);
  }

  std::string_view message_;
  bool bounding_;
  std::vector<EmailHeaderField>* fields_;
  std::size_t pos_ = 0;
  std::vector<std::string> bounds_;            // each "--boundary--", the innermost last
  std::forward_list<std::string> cut_values_;  // the values of cut headers, as GMime holds them
  std::size_t header_text_ = 0;
  bool past_total_ = false;
  bool certain_ = true;             // GMime reads the message as the walk does
  std::size_t inside_scanned_ = 0;  // see MAX_INSIDE_SCAN
  // The bound for any reading: bounds_ holds every boundary some reading may have opened,
  // or any_boundary_ stands for them all; digest_possible_ once a multipart may be a
  // digest.
  bool any_boundary_ = false;
  bool digest_possible_ = false;
  std::string out_;
  bool changed_ = false;
  std::size_t copied_ = 0;  // bytes of the message that are in out_, or would be
};

}  // namespace

std::size_t next_dash_line(std::string_view bytes, std::size_t from) {
  const std::size_t n = bytes.size();
  std::size_t i = from;
  while (i < n) {
    const void* dash = std::memchr(bytes.data() + i, '-', n - i);
    if (dash == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(dash) - bytes.data());
    if (i > 0 && bytes[i - 1] != '\n') {
      i = line_end(bytes, i) + 1;  // a dash inside a line: on to the next line
    } else if (i + 1 < n && bytes[i + 1] == '-') {
      return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

std::optional<std::string> bound_email_headers(std::string_view message) {
  HeaderWalk walk(message, true);
  walk.run();
  if (walk.certain()) return walk.result();
  HeaderWalk any_reading(message, true);
  any_reading.run_any_reading();
  return any_reading.result();
}

EmailHeaderScan email_header_fields(std::string_view message) {
  EmailHeaderScan scan;
  HeaderWalk walk(message, false, &scan.fields);
  walk.run();
  scan.certain = walk.certain();
  return scan;
}

}  // namespace tavro
