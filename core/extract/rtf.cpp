// Map: the reader state; code pages; paragraphs and tables (flush); the scan over the
// bytes with its text runs, control symbols and control words.
#include "core/extract/rtf.hpp"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/extract/reader_guard.hpp"
#include "core/unicode.hpp"
#include "platform/charset/charset.hpp"

namespace tavro {
namespace {

// Each opening brace pushes a copy of the enclosing group, so these settings pass to nested groups
// and come back when the closing brace pops the copy.
struct RtfGroup {
  std::uint64_t uc = 1;     // fallback characters after a \u escape
  bool skip = false;        // a destination whose text is dropped
  bool stylesheet = false;  // the style sheet or one of its entries
};

struct TooDeep {};

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The words that make the group a dropped destination, in any group.
bool is_skipped_destination(std::string_view word) {
  // Checked before the skip test in control_word, so each of these words drops its group, and
  // through copying every group inside it, wherever it occurs.
  static constexpr std::string_view WORDS[] = {
      "fonttbl",
      "colortbl",
      "info",
      "pict",
      "header",
      "footer",
      "headerl",
      "headerr",
      "footerl",
      "footerr",
      "listtable",
      "listoverridetable",
      "revtbl",
      "generator",
      "themedata",
      "datastore",
      "colorschememapping",
      "latentstyles",
      "fldinst",
      "object",
      "listtext",
      "pntext",
      "shpinst",
      "bkmkstart",
      "bkmkend",
      "xmlnstbl",
      "rsidtbl",
      "filetbl",
      "mmathPr",
      "wgrffmtfilter",
  };
  for (const auto w : WORDS) {
    if (w == word) return true;
  }
  return false;
}

// The encoding of an ANSI code page. The East Asian code pages have no "windows-N" label
// in the standard, so they are named here; any other page is tried as "windows-N", and
// windows-1252 stands in for a page without an encoding.
charset::Encoding code_page_encoding(std::int64_t code_page) {
  switch (code_page) {
    case 932: return charset::Encoding::SHIFT_JIS;
    case 936: return charset::Encoding::GBK;
    case 949: return charset::Encoding::EUC_KR;
    case 950: return charset::Encoding::BIG5;
    default: break;
  }
  // For example \ansicpg1251 gives "windows-1251"; a label the charset library does not resolve
  // falls back to windows-1252.
  const std::string label = "windows-" + std::to_string(code_page);
  return charset::encoding_for_label(label).value_or(charset::Encoding::WINDOWS_1252);
}

// The heading level a style name gives, or none.
std::optional<std::uint8_t> heading_level_of_style(std::string_view style_name) {
  // The name is lower-cased first. The number after the prefix may have surrounding white space
  // and one '+', and must parse whole into a uint8_t: "Heading +3" gives 3, while "heading 2a" and
  // "heading 300" give none.
  const std::string name = to_lower(style_name);
  for (const std::string_view prefix :
       {std::string_view("heading "), std::string_view("rubrik ")}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view number = trim_white_space(std::string_view(name).substr(prefix.size()));
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint8_t level = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), level);
    if (!number.empty() && error == std::errc() && end == number.data() + number.size()) {
      return level;
    }
  }
  if (name == "title" || name == "rubrik") return 1;
  return std::nullopt;
}

// Used as: construct over the bytes, call scan once, then call finish on the moved reader, which
// flushes whatever scan collected.
class RtfReader {
 public:
  explicit RtfReader(std::string_view bytes) : in_(bytes), table_(builder_) {}

  // Scans the whole input; fails only for groups nested too deep.
  std::expected<void, TooDeep> scan();
  ExtractedDocument finish(std::string_view fallback_title) &&;

 private:
  RtfGroup& top() { return groups_.back(); }
  std::string& text_target() { return top().stylesheet ? style_name_ : paragraph_text_; }
  void close_group();
  void text_run();
  void hex_run();
  void control_symbol(unsigned char symbol);
  void control_word(std::string_view word, std::optional<std::int64_t> parameter);
  void flush_paragraph();
  void flush_rows();

  std::string_view in_;
  std::size_t pos_ = 0;

  // Starts with one group for the level outside the document's braces; an unmatched closing brace
  // can empty the stack, which ends the scan.
  std::vector<RtfGroup> groups_{RtfGroup{}};
  std::int64_t code_page_ = 1252;
  std::uint64_t pending_skip_ = 0;
  std::string paragraph_text_;
  std::string style_name_;
  // The \s number of the style-sheet entry whose name is being collected; when an entry has no \s,
  // close_group discards its name.
  std::optional<std::int64_t> entry_style_;
  std::map<std::uint32_t, std::string> styles_;
  std::optional<std::int64_t> paragraph_style_;
  bool in_table_ = false;
  bool is_list_ = false;
  std::string cell_;
  DocumentBuilder builder_;
  TableGatherer table_;
};

std::expected<void, TooDeep> RtfReader::scan() {
  // Once the builder is full, nothing more would be kept.
  while (pos_ < in_.size() && !groups_.empty() && !builder_.full()) {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    switch (c) {
      case '\n':
      case '\r': ++pos_; break;
      case '{':
        // With the top-level group counted, 199 nested braces bring the stack to 200, and the next
        // opening brace fails.
        if (groups_.size() >= MAX_RTF_GROUPS) return std::unexpected(TooDeep{});
        groups_.push_back(groups_.back());
        ++pos_;
        break;
      case '}':
        ++pos_;
        close_group();
        break;
      case '\\': {
        if (pos_ + 1 >= in_.size()) return {};
        const auto next = static_cast<unsigned char>(in_[pos_ + 1]);
        if (!is_ascii_letter(next)) {
          control_symbol(next);
          break;
        }
        std::size_t p = pos_ + 1;
        while (p < in_.size() && is_ascii_letter(static_cast<unsigned char>(in_[p]))) ++p;
        const std::string_view word = in_.substr(pos_ + 1, p - pos_ - 1);
        std::optional<std::int64_t> parameter;
        // A minus sign counts only when a digit follows it; otherwise it stays in the input and is
        // read as text.
        const bool negative = p + 1 < in_.size() && in_[p] == '-' &&
                              is_ascii_digit(static_cast<unsigned char>(in_[p + 1]));
        const std::size_t digits_start = negative ? p + 1 : p;
        std::size_t q = digits_start;
        while (q < in_.size() && is_ascii_digit(static_cast<unsigned char>(in_[q]))) ++q;
        if (q > digits_start) {
          std::int64_t value = 0;
          const auto [end, error] =
              std::from_chars(in_.data() + digits_start, in_.data() + q, value);
          // Digits that overflow 64 bits are still consumed, but the word then gets no parameter.
          if (error == std::errc() && end == in_.data() + q) parameter = negative ? -value : value;
          p = q;
        }
        if (p < in_.size() && in_[p] == ' ') ++p;
        pos_ = p;
        control_word(word, parameter);
        break;
      }
      default:
        if (top().skip) {
          // Dropped text of a destination: nothing in it matters until the next
          // backslash, brace or line end.
          const auto next = in_.find_first_of("\\{}\r\n", pos_);
          pos_ = next == std::string_view::npos ? in_.size() : next;
        } else {
          text_run();
        }
        break;
    }
  }
  return {};
}

void RtfReader::close_group() {
  const RtfGroup popped = groups_.back();
  groups_.pop_back();
  // Only an entry group that closes inside the style sheet stores its name: "{\s1 heading 1;}"
  // gives styles_[1] = "heading 1", with trailing semicolons and white space removed.
  if (popped.stylesheet && !popped.skip && !groups_.empty() && groups_.back().stylesheet) {
    if (entry_style_) {
      std::string_view name = trim_white_space(style_name_);
      while (name.ends_with(';')) name.remove_suffix(1);
      styles_[static_cast<std::uint32_t>(*entry_style_)] = std::string(trim_white_space(name));
    }
    style_name_.clear();
    entry_style_.reset();
  }
}

void RtfReader::text_run() {
  const auto next = in_.find_first_of("\\{}\r\n", pos_);
  const std::size_t end = next == std::string_view::npos ? in_.size() : next;
  std::string text = decode_utf8_lossy(in_.substr(pos_, end - pos_));
  pos_ = end;
  std::size_t from = 0;
  while (pending_skip_ > 0 && from < text.size()) {
    (void)next_code_point(text, from);
    --pending_skip_;
  }
  text_target().append(text, from);
}

// A run of \'hh escapes, decoded together so that double-byte code pages keep their pairs.
// Each escape counts as one character for the fallback of a \u escape.
void RtfReader::hex_run() {
  std::string bytes;
  while (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == '\'') {
    const std::size_t start = pos_ + 2;
    // A truncated escape at the input's end clamps pos_ to the end; its missing digits give -1 and
    // no byte.
    pos_ = std::min(start + 2, in_.size());
    const int high = start < in_.size() ? hex_value(static_cast<unsigned char>(in_[start])) : -1;
    const int low =
        start + 1 < in_.size() ? hex_value(static_cast<unsigned char>(in_[start + 1])) : -1;
    // While fallback characters are pending, each escape is consumed as one of them, whether its
    // digits are valid or not.
    if (pending_skip_ > 0) {
      --pending_skip_;
    } else if (high >= 0 && low >= 0) {
      bytes += static_cast<char>(high * 16 + low);
    }
    while (pos_ < in_.size() && (in_[pos_] == '\r' || in_[pos_] == '\n')) ++pos_;
  }
  if (bytes.empty()) return;
  text_target() += charset::decode(code_page_encoding(code_page_), bytes);
  pending_skip_ = 0;
}

void RtfReader::control_symbol(unsigned char symbol) {
  if (symbol == '\'') {
    if (top().skip) {
      // In a dropped group the escape's four bytes (backslash, quote, two digits) are passed over
      // undecoded.
      pos_ = std::min(pos_ + 4, in_.size());
    } else {
      hex_run();
    }
    return;
  }
  pos_ += 2;
  switch (symbol) {
    case '\\':
    case '{':
    case '}':
      if (top().skip) break;
      if (pending_skip_ > 0) {
        --pending_skip_;
        break;
      }
      text_target() += static_cast<char>(symbol);
      break;
    case '_':
      // \_ and \~ are the non-breaking hyphen and space, kept as a plain hyphen and space.
      if (!top().skip) paragraph_text_ += '-';
      break;
    case '~':
      if (!top().skip) paragraph_text_ += ' ';
      break;
    case '*': top().skip = true; break;
    case '\n':
    case '\r': flush_paragraph(); break;
    default: break;
  }
}

void RtfReader::control_word(std::string_view word, std::optional<std::int64_t> parameter) {
  // Words that act in every group.
  if (word == "bin") {
    // Raw data: its bytes may hold braces and backslashes that are no markup.
    const std::int64_t length = parameter.value_or(0);
    // A missing or non-positive length skips nothing; a length past the end stops at the input's
    // end.
    if (length > 0) {
      pos_ += std::min<std::uint64_t>(static_cast<std::uint64_t>(length), in_.size() - pos_);
    }
    return;
  }
  if (word == "ansicpg") {
    // The code page is one setting for the whole reader, not per group; \ansicpg without a number
    // restores 1252.
    code_page_ = parameter.value_or(1252);
    return;
  }
  if (word == "uc") {
    top().uc = parameter ? static_cast<std::uint64_t>(std::max<std::int64_t>(*parameter, 0)) : 1;
    return;
  }
  if (word == "stylesheet") {
    top().stylesheet = true;
    return;
  }
  if (is_skipped_destination(word)) {
    top().skip = true;
    return;
  }
  if (top().skip) return;

  if (word == "s") {
    // In the style sheet \s starts an entry whose name follows; elsewhere it sets the paragraph's
    // style for flush_paragraph.
    if (top().stylesheet) {
      entry_style_ = parameter;
      style_name_.clear();
    } else {
      paragraph_style_ = parameter;
    }
  } else if (word == "pard") {
    paragraph_style_.reset();
    in_table_ = false;
    is_list_ = false;
  } else if (word == "intbl") {
    in_table_ = true;
  } else if (word == "ls" || word == "pnlvl") {
    is_list_ = true;
  } else if (word == "par" || word == "sect" || word == "page") {
    flush_paragraph();
  } else if (word == "line" || word == "tab" || word == "emspace" || word == "enspace" ||
             word == "qmspace") {
    paragraph_text_ += ' ';
  } else if (word == "lquote") {
    paragraph_text_ += "\u2018";
  } else if (word == "rquote") {
    paragraph_text_ += "\u2019";
  } else if (word == "ldblquote") {
    paragraph_text_ += "\u201C";
  } else if (word == "rdblquote") {
    paragraph_text_ += "\u201D";
  } else if (word == "endash") {
    paragraph_text_ += "\u2013";
  } else if (word == "emdash") {
    paragraph_text_ += "\u2014";
  } else if (word == "bullet") {
    paragraph_text_ += "\u2022";
  } else if (word == "u") {
    if (!parameter) return;
    const std::int64_t code = *parameter < 0 ? *parameter + 65536 : *parameter;
    if (code >= 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
      append_utf8(text_target(), static_cast<char32_t>(code));
    }
    pending_skip_ = top().uc;
  } else if (word == "cell") {
    // When \intbl is in force, the cell's last paragraph joins cell_ first, so a cell of several
    // paragraphs reaches add_cell as one text joined by spaces.
    flush_paragraph();
    table_.add_cell(cell_);
    cell_.clear();
  } else if (word == "row") {
    table_.end_row();
  }
}

void RtfReader::flush_rows() { table_.end_table(); }

void RtfReader::flush_paragraph() {
  // White space is normalized, so a paragraph of only spaces is dropped and repeated \par add no
  // empty blocks.
  const std::string text = normalize_whitespace(std::exchange(paragraph_text_, std::string()));
  if (text.empty()) return;
  if (in_table_) {
    if (!cell_.empty()) cell_ += ' ';
    cell_ += text;
    return;
  }
  flush_rows();
  // A style counts as a heading only when the style sheet named it like one, e.g. "heading 2"
  // gives level 2; an unknown number or any other name falls through to a plain block.
  if (paragraph_style_) {
    const auto style = styles_.find(static_cast<std::uint32_t>(*paragraph_style_));
    if (style != styles_.end()) {
      if (const auto level = heading_level_of_style(style->second)) {
        builder_.push_heading(*level, text);
        return;
      }
    }
  }
  const std::uint32_t number = builder_.take_paragraph_number();
  builder_.push_block(is_list_ ? BlockKind::ListItem : BlockKind::Paragraph, text, number, number,
                      true);
}

// Text after the last \par is flushed first, then any open table, so neither is lost at the end of
// input.
ExtractedDocument RtfReader::finish(std::string_view fallback_title) && {
  flush_paragraph();
  flush_rows();
  return std::move(builder_).finish_document(fallback_title, {});
}

}  // namespace

ExtractResult extract_rtf(ByteSpan bytes, std::string_view fallback_title) {
  if (bytes.size() > MAX_RTF_BYTES) {
    return std::unexpected(ExtractError::Unreadable{"RTF-filen är för stor"});
  }
  const std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The signature must be at byte 0; a leading byte-order mark or white space makes the file not
  // RTF.
  if (!in.starts_with("{\\rtf")) {
    return std::unexpected(ExtractError::Unreadable{"filen är inte ett RTF-dokument"});
  }
  // Exceptions from the scan become the reader-fault error; on too deep nesting all collected text
  // is discarded.
  return guard_reader([&]() -> ExtractResult {
    RtfReader reader(in);
    if (!reader.scan()) {
      return std::unexpected(ExtractError::Unreadable{"RTF-filen är för djupt nästlad"});
    }
    return std::move(reader).finish(fallback_title);
  });
}

}  // namespace tavro
