// Map: decoding of the bytes and the title; character references; the walker (its
// state, the opening and closing tags, text, and the scan that drives it).
#include "core/extract/html.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "core/extract/reader_guard.hpp"
#include "core/unicode.hpp"
#include "platform/charset/charset.hpp"

namespace tavro {
namespace {

// Only this many leading bytes are searched for a charset label, so a declaration placed further
// into the page is never seen.
constexpr std::size_t SNIFF_BYTES = 2048;
// A reference name longer than this is never looked up: decode_html_entities searches for its ';'
// only up to this many characters after the '&' (numeric forms such as "#x10FFFF" fit).
constexpr std::size_t MAX_REFERENCE_NAME = 11;
// The nesting counter stops rising at this depth. Only depth 1 feeds the gatherer, so the cells of
// an inner table join the text of the enclosing cell.
constexpr unsigned MAX_TABLE_DEPTH = 6;

// Changes ASCII letters only; bytes of 0x80 and above pass unchanged, so UTF-8 sequences are never
// altered.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The position of `needle` (given in lower case) in `text` from `from` on, ignoring ASCII
// case; npos when absent.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty() || from > text.size()) return std::string_view::npos;
  const char first = needle.front();
  // The first character is tested in both cases to skip non-matching positions quickly; the rest
  // go through ascii_lower, which is why `needle` must be given in lower case.
  const char first_upper = static_cast<char>(first - 'a' + 'A');
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    const char c = text[i];
    if (c != first && c != first_upper) continue;
    bool match = true;
    for (std::size_t k = 1; k < needle.size(); ++k) {
      if (ascii_lower(text[i + k]) != needle[k]) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

// Reads the label after the first "charset" in the lowered head, past any '=', spaces and quotes,
// up to the first character outside [a-z0-9-_]. For example, `<meta charset="ISO-8859-1">` gives
// "iso-8859-1", and encoding_for_label decides the result. Only that first occurrence is tried.
std::optional<charset::Encoding> sniff_charset(std::string_view bytes) {
  std::string head(bytes.substr(0, SNIFF_BYTES));
  for (char& c : head) {
    // Non-ASCII bytes become spaces, so they can never form part of a label and the search runs
    // over plain ASCII.
    c = static_cast<unsigned char>(c) >= 0x80 ? ' ' : ascii_lower(c);
  }
  const auto at = head.find("charset");
  if (at == std::string::npos) return std::nullopt;
  std::size_t pos = at + 7;
  while (pos < head.size() &&
         (head[pos] == '=' || head[pos] == ' ' || head[pos] == '"' || head[pos] == '\'')) {
    ++pos;
  }
  const std::size_t start = pos;
  while (pos < head.size() &&
         ((head[pos] >= 'a' && head[pos] <= 'z') || (head[pos] >= '0' && head[pos] <= '9') ||
          head[pos] == '-' || head[pos] == '_')) {
    ++pos;
  }
  return charset::encoding_for_label(std::string_view(head).substr(start, pos - start));
}

// ---- Character references ----

struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// Looked up by exact, case-sensitive name ("Auml" and "auml" are separate entries); a name that is
// not listed leaves its '&' as literal text.
constexpr NamedReference NAMED_REFERENCES[] = {
    {"AElig", "Æ"},  {"Aring", "Å"},  {"Auml", "Ä"},   {"Eacute", "É"}, {"Oslash", "Ø"},
    {"Ouml", "Ö"},   {"Uuml", "Ü"},   {"aelig", "æ"},  {"amp", "&"},    {"apos", "'"},
    {"aring", "å"},  {"auml", "ä"},   {"bull", "•"},   {"ccedil", "ç"}, {"cent", "¢"},
    {"copy", "©"},   {"deg", "°"},    {"eacute", "é"}, {"egrave", "è"}, {"euro", "€"},
    {"gt", ">"},     {"hellip", "…"}, {"laquo", "«"},  {"lt", "<"},     {"mdash", "—"},
    {"middot", "·"}, {"nbsp", " "},   {"ndash", "–"},  {"oslash", "ø"}, {"ouml", "ö"},
    {"pound", "£"},  {"quot", "\""},  {"raquo", "»"},  {"reg", "®"},    {"sect", "§"},
    {"szlig", "ß"},  {"times", "×"},  {"trade", "™"},  {"uuml", "ü"},   {"yen", "¥"},
};

// Takes the characters after '#'. A leading 'x' or 'X' switches to hex, and a '+' is skipped
// because from_chars would refuse it. Trailing junk, uint32 overflow, values above U+10FFFF and
// surrogates give none. For example, "x41" is read in base 16 as 0x41.
std::optional<char32_t> numeric_reference(std::string_view digits) {
  int base = 10;
  if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// ---- The walker ----

enum class RunKind : std::uint8_t { Paragraph, Heading, ListItem };

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// These end the current run outside a table cell; inside a cell they are ignored.
bool is_block_tag(std::string_view name) {
  return is_one_of(
      name, {"p", "ul", "ol", "dl", "dt", "dd", "div", "nav", "main", "aside", "header", "footer",
             "figure", "section", "article", "address", "blockquote", "figcaption"});
}

// The content of these elements is dropped up to their closing tag; "head" is also ended by a
// `<body>` start tag.
bool is_skipped_tag(std::string_view name) {
  return is_one_of(name,
                   {"script", "style", "template", "noscript", "svg", "iframe", "object", "head"});
}

// A hidden void tag starts no skip, since no closing tag would ever end it.
bool is_void_tag(std::string_view name) {
  return is_one_of(name, {"br", "hr", "img", "col", "wbr", "meta", "link", "area", "base", "input",
                          "embed", "source"});
}

// The heading level of "h1".."h6", else 0.
std::uint8_t heading_level(std::string_view name) {
  // The name arrives already lower-cased from tag(), so "H2" also gives 2.
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    return static_cast<std::uint8_t>(name[1] - '0');
  }
  return 0;
}

// Spaces are removed and the whole tag text, attribute values included, is lower-cased before
// matching, so "display: none" is caught. A bare `<div hidden>` becomes "divhidden" and matches
// through ends_with. Any tag text containing "overflow" is kept visible by the first test, which
// stops a style such as "overflow:hidden" from hiding the element.
bool is_hidden(std::string_view tag_text) {
  std::string t;
  t.reserve(tag_text.size());
  for (const char c : tag_text) {
    if (c != ' ') t += ascii_lower(c);
  }
  const bool contains_hidden = t.find("hidden") != std::string::npos;
  const bool hidden_attribute =
      contains_hidden &&
      (t.find("hidden=") != std::string::npos || t.find("hidden>") != std::string::npos ||
       t.ends_with("hidden") || t.find("type=\"hidden\"") != std::string::npos) &&
      t.find("overflow") == std::string::npos;
  return hidden_attribute || t.find("display:none") != std::string::npos ||
         t.find("aria-hidden=\"true\"") != std::string::npos;
}

// Turns HTML text into builder blocks in a single pass. Text collects in a run until a structural
// tag flushes it as the current kind. Cells of the outermost table go to the gatherer, and `pre`
// text is kept raw for a Code block.
class HtmlWalker {
 public:
  explicit HtmlWalker(DocumentBuilder& builder) : builder_(builder), table_(builder) {}

  void walk(std::string_view text);

 private:
  void tag(std::string_view tag_text);
  void open_tag(std::string_view name);
  void close_tag(std::string_view name);
  void append_text(std::string_view text);
  void flush_run();
  void close_cell();

  DocumentBuilder& builder_;
  // Text gathered since the last flush, normalised only when it is pushed.
  std::string run_;
  // Stays set after a flush; only the callers of flush_run reset it to Paragraph.
  RunKind run_kind_ = RunKind::Paragraph;
  std::uint8_t run_level_ = 0;
  bool in_pre_ = false;
  // Raw text of the open `pre` element; unlike run_, its whitespace is kept.
  std::string pre_text_;
  // The number of open tables, capped at MAX_TABLE_DEPTH; it is 0 outside any table.
  unsigned table_depth_ = 0;
  TableGatherer table_;  // the outermost table's rows
  // Set only while a cell of the outermost table is open. While it is set, text and block tags go
  // to the cell instead of the run.
  std::optional<std::string> cell_;
  // The name of the element whose content is being dropped. There is no nesting count, so the
  // first closing tag with that name ends the skip.
  std::optional<std::string> skip_tag_;
  // Title text is dropped from the body; page_title reads the title separately from the whole
  // page.
  bool in_title_ = false;
};

// Entity-decoded text, comments, CDATA and tags are handled in turn. A comment or CDATA section
// without its end swallows the rest of the page. The last run is flushed even when the builder
// filled up first.
void HtmlWalker::walk(std::string_view text) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  // Once the builder is full, nothing more of the page would be kept.
  while (pos < n && !builder_.full()) {
    if (text[pos] != '<') {
      const std::size_t next = std::min(text.find('<', pos), n);
      if (!skip_tag_ && !in_title_) append_text(decode_html_entities(text.substr(pos, next - pos)));
      pos = next;
      continue;
    }
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with("<!--")) {
      const auto end = text.find("-->", pos + 4);
      pos = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const auto end = text.find("]]>", pos + 9);
      const std::size_t stop = end == std::string_view::npos ? n : end;
      // CDATA content is appended raw, with no entity decoding.
      if (!skip_tag_ && !in_title_) append_text(text.substr(pos + 9, stop - pos - 9));
      pos = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    const char after = rest.size() > 1 ? rest[1] : '\0';
    // A '<' not followed by a letter, '!', '/' or '?' is text; for example, "3 <5" keeps its '<'.
    if (!(is_ascii_letter(after) || after == '!' || after == '/' || after == '?')) {
      if (!skip_tag_ && !in_title_) append_text("<");
      ++pos;
      continue;
    }
    // The tag ends at the first '>' outside a quoted value.
    std::size_t end = pos + 1;
    char quote = '\0';
    for (; end < n; ++end) {
      const char c = text[end];
      if (quote != '\0') {
        if (c == quote) quote = '\0';
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // The tag text excludes both '<' and '>'. With no closing '>', the rest of the page is taken
    // as the tag.
    tag(text.substr(pos + 1, end - pos - 1));
    pos = end < n ? end + 1 : n;
  }
  flush_run();
}

// Doctype and processing instructions are ignored. While skipping, only the matching closing tag,
// or `<body>` after head, ends the skip. Skipped tags are tested before title and before hidden,
// so a hidden script is still skipped by name.
void HtmlWalker::tag(std::string_view tag_text) {
  if (tag_text.starts_with('!') || tag_text.starts_with('?')) return;
  const bool closing = tag_text.starts_with('/');
  const bool self_closing = tag_text.ends_with('/');
  std::string_view raw = closing ? tag_text.substr(1) : tag_text;
  std::size_t name_end = 0;
  while (name_end < raw.size() && !is_ascii_space(raw[name_end]) && raw[name_end] != '/' &&
         raw[name_end] != '>') {
    ++name_end;
  }
  std::string name(raw.substr(0, name_end));
  for (char& c : name) c = ascii_lower(c);

  if (skip_tag_) {
    if (closing && name == *skip_tag_) {
      skip_tag_.reset();
    } else if (!closing && name == "body" && *skip_tag_ == "head") {
      // A page may leave out </head>; its body still has to be read.
      skip_tag_.reset();
    }
    return;
  }
  if (closing) {
    close_tag(name);
    return;
  }
  if (is_skipped_tag(name)) {
    if (!self_closing) skip_tag_ = std::move(name);
  } else if (name == "title") {
    in_title_ = true;
  } else if (is_hidden(tag_text)) {
    if (!self_closing && !is_void_tag(name)) skip_tag_ = std::move(name);
  } else {
    open_tag(name);
  }
}

// A heading or `li` start flushes the run and sets its kind, which lasts until a closing or block
// tag resets it. Block tags, `br` and `hr` inside a cell only add a space for `br`.
void HtmlWalker::open_tag(std::string_view name) {
  if (const auto level = heading_level(name)) {
    flush_run();
    run_kind_ = RunKind::Heading;
    run_level_ = level;
  } else if (name == "li") {
    flush_run();
    run_kind_ = RunKind::ListItem;
  } else if (name == "pre") {
    flush_run();
    in_pre_ = true;
    pre_text_.clear();
  } else if (name == "table") {
    // Only the outermost table flushes the run; an inner table's text flows on into its cell.
    if (table_depth_ == 0) flush_run();
    if (table_depth_ < MAX_TABLE_DEPTH) ++table_depth_;
  } else if (name == "tr") {
    // The end tags of rows and cells may be left out: a new row ends the open one and a
    // new cell the open cell, as a browser reads them.
    if (table_depth_ == 1) {
      close_cell();
      table_.end_row();
    }
  } else if (name == "td" || name == "th") {
    if (table_depth_ == 1) {
      close_cell();
      cell_ = std::string();
    }
  } else if (is_block_tag(name) || name == "br" || name == "hr") {
    if (!cell_) {
      flush_run();
      run_kind_ = RunKind::Paragraph;
    } else if (name == "br") {
      *cell_ += ' ';
    }
  }
}

// Does nothing when no cell is open, so redundant end tags and implied cell ends are harmless.
void HtmlWalker::close_cell() {
  if (cell_) {
    table_.add_cell(*cell_);
    cell_.reset();
  }
}

// A stray `</table>` at depth 0 is ignored, and an inner table's close only lowers the depth. The
// outermost close ends the open cell and row, then the table.
void HtmlWalker::close_tag(std::string_view name) {
  if (name == "title") {
    in_title_ = false;
  } else if (name == "table") {
    if (table_depth_ == 0) return;
    if (--table_depth_ > 0) return;
    close_cell();
    table_.end_row();
    table_.end_table();
  } else if (name == "tr") {
    if (table_depth_ != 1) return;
    close_cell();
    table_.end_row();
  } else if (name == "td" || name == "th") {
    if (table_depth_ == 1) close_cell();
  } else if (name == "pre") {
    if (!in_pre_) return;
    in_pre_ = false;
    std::string_view code = pre_text_;
    while (code.starts_with('\n')) code.remove_prefix(1);
    code = trim_white_space_end(code);
    if (!code.empty()) {
      // A code block takes its own paragraph number, passed as both numbers of push_block.
      const std::uint32_t number = builder_.take_paragraph_number();
      builder_.push_block(BlockKind::Code, std::string(code), number, number, true);
    }
    pre_text_.clear();
  } else if (heading_level(name) != 0 || name == "li" || is_block_tag(name)) {
    if (!cell_) {
      flush_run();
      run_kind_ = RunKind::Paragraph;
    }
  }
}

// Order of precedence: `pre` text, then the open cell, then the run. Each piece appended to a cell
// is followed by a space, so pieces split by tags stay apart.
void HtmlWalker::append_text(std::string_view text) {
  if (in_pre_) {
    pre_text_ += text;
  } else if (cell_) {
    *cell_ += text;
    *cell_ += ' ';
  } else {
    run_ += text;
  }
}

// The run is emptied first, so a second flush finds nothing. Whitespace-only text pushes no block
// and leaves run_kind_ as it was.
void HtmlWalker::flush_run() {
  const std::string text = normalize_whitespace(std::exchange(run_, std::string()));
  if (text.empty()) return;
  switch (run_kind_) {
    case RunKind::Paragraph: builder_.push_paragraph(text); break;
    case RunKind::Heading: builder_.push_heading(run_level_, text); break;
    case RunKind::ListItem: {
      const std::uint32_t number = builder_.take_paragraph_number();
      builder_.push_block(BlockKind::ListItem, text, number, number, true);
      break;
    }
  }
}

// The title element's text, found in the whole page (the walker skips the head).
std::optional<std::string> page_title(std::string_view text) {
  const auto open = find_ignoring_case(text, "<title", 0);
  if (open == std::string_view::npos) return std::nullopt;
  const auto gt = text.find('>', open);
  if (gt == std::string_view::npos) return std::nullopt;
  const auto close = find_ignoring_case(text, "</title", gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string title =
      normalize_whitespace(decode_html_entities(text.substr(gt + 1, close - gt - 1)));
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace

// Checked in order: a byte order mark, which chooses the encoding and is dropped; then a sniffed
// label; then valid UTF-8, returned as is; else windows-1252. A UTF-16 label is read as UTF-8,
// because the label was found as single-byte ASCII, which UTF-16 bytes would not give.
std::string decode_html_bytes(std::string_view bytes) {
  using charset::Encoding;
  if (bytes.starts_with("\xEF\xBB\xBF")) return charset::decode(Encoding::UTF_8, bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return charset::decode(Encoding::UTF_16LE, bytes.substr(2));
  if (bytes.starts_with("\xFE\xFF")) return charset::decode(Encoding::UTF_16BE, bytes.substr(2));
  if (const auto sniffed = sniff_charset(bytes)) {
    return charset::decode(charset::is_utf16(*sniffed) ? Encoding::UTF_8 : *sniffed, bytes);
  }
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return charset::decode(Encoding::WINDOWS_1252, bytes);
}

// Cuts at the last '<' only when no '>' follows it and it begins a tag as walk() judges one, or
// ends the text. For example, "text<di" gives "text", while "x < 3" is kept whole.
std::string_view without_cut_tag(std::string_view text) {
  const auto open = text.rfind('<');
  if (open == std::string_view::npos || text.find('>', open) != std::string_view::npos) {
    return text;
  }
  const char after = open + 1 < text.size() ? text[open + 1] : '\0';
  if (after == '\0' || is_ascii_letter(after) || after == '!' || after == '/' || after == '?') {
    return text.substr(0, open);
  }
  return text;
}

void html_to_blocks(std::string_view text, DocumentBuilder& builder) {
  HtmlWalker(builder).walk(text);
}

// Without any '&', the text is copied as is. An unrecognised reference keeps its '&' and the scan
// goes on right after it. Replaced text is never rescanned: "&amp;lt;" gives "&lt;".
std::string decode_html_entities(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(copied, amp - copied));
    copied = amp + 1;
    // Only as far as the longest name: a text of ampersands without semicolons would
    // otherwise be searched to its end from each of them.
    const auto semi = text.substr(0, amp + 2 + MAX_REFERENCE_NAME).find(';', amp + 1);
    bool replaced = false;
    if (semi != std::string_view::npos) {
      const std::string_view name = text.substr(amp + 1, semi - amp - 1);
      if (name.starts_with('#')) {
        if (const auto c = numeric_reference(name.substr(1))) {
          append_utf8(out, *c);
          replaced = true;
        }
      } else {
        const auto* found = std::ranges::find(NAMED_REFERENCES, name, &NamedReference::name);
        if (found != std::end(NAMED_REFERENCES)) {
          out += found->text;
          replaced = true;
        }
      }
      if (replaced) copied = semi + 1;
    }
    if (!replaced) out += '&';
    amp = text.find('&', copied);
  }
  out.append(text.substr(copied));
  return out;
}

// The size is checked before any decoding. The page title, when present, replaces the builder's
// title; otherwise `fallback_title` is used when the document is finished.
ExtractResult extract_html(ByteSpan bytes, std::string_view fallback_title) {
  if (bytes.size() > MAX_HTML_BYTES) {
    return std::unexpected(ExtractError::Unreadable{"HTML-filen är för stor"});
  }
  return guard_reader([&] {
    const std::string text = decode_html_bytes(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    DocumentBuilder builder;
    if (auto title = page_title(text)) builder.replace_title(*title);
    html_to_blocks(text, builder);
    return std::move(builder).finish_document(fallback_title, {});
  });
}

}  // namespace tavro
