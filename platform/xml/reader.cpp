/*
 * Tokenizes XML into one event per call of next: event looks at the byte under pos_ and hands '<'
 * to markup (comments, CDATA, document types, instructions, end tags) or tag (start and empty
 * elements), '&' to reference, and anything else becomes text. Each scanner moves pos_ only once
 * its construct is complete. When it runs out of loaded input it calls unfinished; next then calls
 * load_more, which drops the consumed bytes, appends a piece from the source and rereads the same
 * construct from offset 0. Open element names are kept in one string with start offsets and
 * checked against each end tag. Any fail is stored in error_ and returned on every later call.
 */
#include "platform/xml/reader.hpp"

#include <algorithm>
#include <cstring>

#include "platform/text/utf8.hpp"

namespace tavro::platform {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Written as a subtraction so a long prefix cannot wrap the sum; pos must be at most the input's
// size, as every caller's is.
bool starts_with_at(std::string_view input, std::size_t pos, std::string_view prefix) {
  return input.size() - pos >= prefix.size() && input.compare(pos, prefix.size(), prefix) == 0;
}

// A reference longer than this is not one: the scan for its ';' stays short.
constexpr std::size_t MAX_REFERENCE_NAME = 256;
// What a markup start must show before its kind is known ("<![CDATA[", "<!DOCTYPE").
constexpr std::size_t MARKUP_LOOKAHEAD = 9;

// The end of the reference name starting after the '&' at `amp`, or npos when there
// is no ';' before a character that cannot be in a name.
std::size_t reference_end(std::string_view input, std::size_t amp) {
  // The ';' may lie at most 257 bytes after the '&', so the longest accepted name is 256 bytes.
  const std::size_t limit = std::min(input.size(), amp + 2 + MAX_REFERENCE_NAME);
  for (std::size_t i = amp + 1; i < limit; ++i) {
    const char c = input[i];
    // "&;" names nothing and counts as no reference.
    if (c == ';') return i == amp + 1 ? std::string_view::npos : i;
    if (c == '<' || c == '&' || c == '>' || c == '"' || c == '\'' || is_space(c)) break;
  }
  return std::string_view::npos;
}

}  // namespace

// Held whole: at_end_ keeps its default true, so running out of input ends the document instead of
// asking for more.
XmlReader::XmlReader(std::string_view input) : input_(input) {}

// Nothing is loaded yet, so the first next finds pos_ at the end, asks for more and pulls the
// first piece.
XmlReader::XmlReader(XmlSource source) : source_(std::move(source)), at_end_(false) {}

// Where an offset lies, for error texts a person can find in an editor.
std::string XmlReader::location(std::size_t at) const {
  // Line ends are counted only in what is loaded, and those dropped by load_more are added: with
  // 40 lines and 1000 bytes dropped and one '\n' before offset 20, the text is "rad 42, byte
  // 1020".
  at = std::min(at, input_.size());
  const auto lines = std::count(input_.begin(), input_.begin() + static_cast<long>(at), '\n');
  return "rad " + std::to_string(dropped_lines_ + 1 + static_cast<std::size_t>(lines)) + ", byte " +
         std::to_string(dropped_bytes_ + at);
}

std::expected<XmlEvent, XmlError> XmlReader::fail(std::string message, std::size_t at) {
  // Storing the error makes next return it again on every later call.
  error_ = XmlError{message + " (" + location(at) + ")"};
  return std::unexpected(*error_);
}

std::expected<XmlEvent, XmlError> XmlReader::unfinished(std::string message, std::size_t at) {
  // The message counts only at the end of input; while more may come, the empty error is a signal
  // that next swallows before loading more.
  if (at_end_) return fail(std::move(message), at);
  wants_more_ = true;
  return std::unexpected(XmlError{});
}

// Drops what was read, keeps the construct in progress and appends the next piece.
void XmlReader::load_more() {
  // Counting the line ends and bytes of the dropped prefix keeps later locations true to the whole
  // input.
  dropped_lines_ += static_cast<std::size_t>(
      std::count(buffer_.begin(), buffer_.begin() + static_cast<long>(pos_), '\n'));
  dropped_bytes_ += pos_;
  buffer_.erase(0, pos_);
  pos_ = 0;
  // Offsets into the old buffer mean nothing once its front is erased, so both cached search
  // results are forgotten.
  next_lt_ = next_amp_ = std::string_view::npos;
  const std::size_t kept = buffer_.size();
  // A source that gives nothing more has ended, whatever it says.
  if (!source_(buffer_) || buffer_.size() == kept) at_end_ = true;
  // Re-viewed after every append, since growing buffer_ may move its bytes; this is why event
  // views last only until the next call of next.
  input_ = buffer_;
}

std::string_view XmlReader::innermost_open() const {
  // Precondition: at least one element is open; the last offset marks where the innermost name
  // starts in the joined names.
  return std::string_view(open_names_).substr(open_starts_.back());
}

std::expected<XmlEvent, XmlError> XmlReader::next() {
  if (error_) return std::unexpected(*error_);
  for (;;) {
    // Cleared before each attempt so attributes gathered by a tag cut short are not repeated when
    // the tag is read again.
    attributes_.clear();
    auto read = event();
    if (!wants_more_) return read;
    wants_more_ = false;
    // pos_ still points at the start of the construct that ran short, so after loading it is read
    // again with the new bytes.
    load_more();
  }
}

std::expected<XmlEvent, XmlError> XmlReader::event() {
  if (pos_ >= input_.size()) {
    if (!at_end_) return unfinished({}, pos_);
    // A default event is EndOfInput, and pos_ stays at the end so later calls give it again.
    return XmlEvent{};
  }
  const char c = input_[pos_];
  if (c == '<') {
    // Fewer than nine loaded bytes could be a cut "<![CDATA[" or "<!DOCTYPE", which markup would
    // otherwise take for an unknown declaration or a tag.
    if (!at_end_ && input_.size() - pos_ < MARKUP_LOOKAHEAD) return unfinished({}, pos_);
    return markup();
  }
  if (c == '&') return reference();
  // Text runs to the next '<' or '&'. Both positions are kept until passed: searching
  // afresh for each piece of a text full of references would cost the rest of the
  // input every time.
  const auto next_of = [&](char wanted, std::size_t& cached) {
    // A cached position below pos_ has been passed; the input size as cache means no such byte is
    // left.
    if (cached == std::string_view::npos || cached < pos_) {
      const void* found = std::memchr(input_.data() + pos_, wanted, input_.size() - pos_);
      cached = found ? static_cast<std::size_t>(static_cast<const char*>(found) - input_.data())
                     : input_.size();
    }
    return cached;
  };
  std::size_t end = std::min(next_of('<', next_lt_), next_of('&', next_amp_));
  // A text that reaches the end of what is loaded goes out as it stands, short of a
  // final CR whose LF may come next.
  if (end == input_.size() && !at_end_ && input_[end - 1] == '\r') --end;
  // Only a text that is a lone CR at the end of a piece comes here: it waits for the next piece,
  // so CR LF is never split between events.
  if (end == pos_) return unfinished({}, pos_);
  const std::string_view text = input_.substr(pos_, end - pos_);
  pos_ = end;
  return XmlEvent{XmlEventKind::Text, text, {}};
}

std::expected<XmlEvent, XmlError> XmlReader::reference() {
  const std::size_t end = reference_end(input_, pos_);
  if (end == std::string_view::npos) {
    // With fewer than 258 bytes left, the ';' may still arrive in the next piece; with that many
    // loaded, or at the end, the '&' is malformed.
    if (!at_end_ && input_.size() - pos_ < MAX_REFERENCE_NAME + 2) return unfinished({}, pos_);
    return fail("ett '&' som inte inleder en referens", pos_);
  }
  const std::string_view name = input_.substr(pos_ + 1, end - pos_ - 1);
  pos_ = end + 1;
  return XmlEvent{XmlEventKind::EntityReference, name, {}};
}

std::expected<XmlEvent, XmlError> XmlReader::markup() {
  const std::size_t start = pos_;
  // Everything between `open` and `close`, as one event of `kind`.
  const auto delimited = [&](std::string_view open, std::string_view close, XmlEventKind kind,
                             const char* what) -> std::expected<XmlEvent, XmlError> {
    // Searching after the opener keeps "<!-->" from using its own dashes as the close.
    const std::size_t end = input_.find(close, start + open.size());
    if (end == std::string_view::npos) {
      return unfinished(std::string(what) + " tar aldrig slut", start);
    }
    pos_ = end + close.size();
    return XmlEvent{kind, input_.substr(start + open.size(), end - start - open.size()), {}};
  };
  if (starts_with_at(input_, start, "<!--")) {
    return delimited("<!--", "-->", XmlEventKind::Comment, "kommentaren");
  }
  if (starts_with_at(input_, start, "<![CDATA[")) {
    return delimited("<![CDATA[", "]]>", XmlEventKind::CData, "CDATA-avsnittet");
  }
  if (starts_with_at(input_, start, "<!DOCTYPE")) {
    // The internal subset may hold '>' inside brackets and quotes; it is skipped whole.
    char quote = 0;
    int depth = 0;
    // The scan restarts from the keyword each time more is loaded, since quote and depth are not
    // kept between attempts.
    for (std::size_t i = start + 9; i < input_.size(); ++i) {
      const char c = input_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        // A stray ']' cannot push depth below zero, so a later '>' can still end the declaration.
        depth = std::max(0, depth - 1);
      } else if (c == '>' && depth == 0) {
        pos_ = i + 1;
        return XmlEvent{XmlEventKind::DocType, input_.substr(start + 9, i - start - 9), {}};
      }
    }
    return unfinished("dokumenttypen tar aldrig slut", start);
  }
  if (starts_with_at(input_, start, "<!")) return fail("okänd deklaration", start);
  if (starts_with_at(input_, start, "<?")) {
    auto event = delimited("<?", "?>", XmlEventKind::ProcessingInstruction, "instruktionen");
    // Only a target of exactly "xml" makes a declaration: "<?xml version='1.0'?>" does,
    // "<?xml-stylesheet ...?>" stays an instruction.
    if (event && event->name.starts_with("xml") &&
        (event->name.size() == 3 || is_space(event->name[3]))) {
      event->kind = XmlEventKind::Declaration;
    }
    return event;
  }
  if (starts_with_at(input_, start, "</")) {
    std::size_t i = start + 2;
    while (i < input_.size() && !is_space(input_[i]) && input_[i] != '>') ++i;
    const std::string_view name = input_.substr(start + 2, i - start - 2);
    while (i < input_.size() && is_space(input_[i])) ++i;
    // The name or the spaces after it reach the end of what is loaded, so the '>' may be in the
    // next piece.
    if (i >= input_.size()) {
      return unfinished("sluttaggen </" + std::string(name) + "> tar aldrig slut", start);
    }
    // Anything but spaces between the name and '>' is malformed, as in "</a b>".
    if (input_[i] != '>') {
      return fail("sluttaggen </" + std::string(name) + "> tar aldrig slut", start);
    }
    if (open_starts_.empty()) {
      return fail("sluttaggen </" + std::string(name) + "> har inget öppet element", start);
    }
    if (innermost_open() != name) {
      return fail("sluttaggen </" + std::string(name) + "> passar inte till <" +
                      std::string(innermost_open()) + ">",
                  start);
    }
    // Truncating at the innermost start offset removes exactly its name; the returned name views
    // the input, not this copy.
    open_names_.resize(open_starts_.back());
    open_starts_.pop_back();
    pos_ = i + 1;
    return XmlEvent{XmlEventKind::EndElement, name, {}};
  }
  return tag();
}

std::expected<XmlEvent, XmlError> XmlReader::tag() {
  const std::size_t start = pos_;
  const std::size_t size = input_.size();
  std::size_t i = start + 1;
  while (i < size && !is_space(input_[i]) && input_[i] != '/' && input_[i] != '>') ++i;
  const std::string_view name = input_.substr(start + 1, i - start - 1);
  // "<>" and "< a>" give an empty name.
  if (name.empty()) return fail("ett '<' utan elementnamn", start);
  const auto cut_short = [&] {
    return unfinished("taggen <" + std::string(name) + " tar aldrig slut", start);
  };
  for (;;) {
    while (i < size && is_space(input_[i])) ++i;
    if (i >= size) return cut_short();
    if (input_[i] == '>') {
      // With 5000 elements open the next start tag fails; empty elements never stay open and are
      // not checked.
      if (open_starts_.size() >= XML_MAX_DEPTH) {
        fail("elementen ligger djupare än " + std::to_string(XML_MAX_DEPTH) + " nivåer", start);
        // fail has already stored the error, so the flag set here is also returned on every later
        // call.
        error_->too_deep = true;
        return std::unexpected(*error_);
      }
      pos_ = i + 1;
      // The offset is taken before the name is appended, so it marks where this name starts.
      open_starts_.push_back(open_names_.size());
      open_names_ += name;
      return XmlEvent{XmlEventKind::StartElement, name, attributes_};
    }
    if (input_[i] == '/') {
      // A '/' as the last loaded byte may yet be followed by '>'.
      if (i + 1 >= size) return cut_short();
      if (input_[i + 1] != '>') return fail("ett '/' mitt i taggen <" + std::string(name), i);
      pos_ = i + 2;
      return XmlEvent{XmlEventKind::EmptyElement, name, attributes_};
    }
    const std::size_t key_start = i;
    while (i < size && !is_space(input_[i]) && input_[i] != '=' && input_[i] != '/' &&
           input_[i] != '>') {
      ++i;
    }
    const std::string_view key = input_.substr(key_start, i - key_start);
    while (i < size && is_space(input_[i])) ++i;
    if (i >= size) return cut_short();
    if (input_[i] != '=') {
      return fail("attributet " + std::string(key) + " saknar värde i <" + std::string(name),
                  key_start);
    }
    ++i;
    while (i < size && is_space(input_[i])) ++i;
    if (i >= size) return cut_short();
    const char quote = input_[i];
    if (quote != '"' && quote != '\'') {
      return fail("värdet av " + std::string(key) + " saknar citattecken", i);
    }
    const std::size_t value_start = i + 1;
    const std::size_t value_end = input_.find(quote, value_start);
    // No closing quote in what is loaded: more input may bring it, otherwise the tag is
    // unfinished.
    if (value_end == std::string_view::npos) return cut_short();
    const std::string_view value = input_.substr(value_start, value_end - value_start);
    if (value.find('<') != std::string_view::npos) {
      return fail("ett '<' i värdet av " + std::string(key), value_start);
    }
    // The span given out with the event views attributes_, which next clears, so it lasts until
    // the next call.
    attributes_.push_back(XmlAttribute{key, value});
    i = value_end + 1;
  }
}

std::expected<std::string, XmlError> unescape_attribute_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // CR LF becomes one space, "a\r\nb" giving "a b"; a lone CR gives one space too.
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c == '\n' || c == '\t') {
      out += ' ';
    } else if (c == '&') {
      // The whole value is given, so a cut-off or overlong reference fails at once; the error
      // carries no location.
      const std::size_t end = reference_end(raw, i);
      if (end == std::string_view::npos) {
        return std::unexpected(XmlError{"ett '&' som inte inleder en referens"});
      }
      const std::string_view name = raw.substr(i + 1, end - i - 1);
      if (const auto text = predefined_entity(name)) {
        out += *text;
      } else if (const auto character = character_reference(name)) {
        append_utf8(out, *character);
      } else {
        return std::unexpected(XmlError{"okänd entitet &" + std::string(name) + ";"});
      }
      // i lands on the ';' and the loop's step moves past it.
      i = end;
    } else {
      out += c;
    }
  }
  return out;
}

std::string normalize_line_ends(std::string_view text) {
  // Without a CR the text is copied unchanged; otherwise "a\r\r\nb" becomes "a\n\nb".
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<char32_t> character_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  // Only a lowercase 'x' marks hex: in "#X41" the 'X' is read as a decimal digit and fails.
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + digit;
    // Stopping once the value passes 0x10FFFF keeps the uint32 from overflowing: at most 0x10FFFF
    // times 16 plus 15 is ever computed.
    if (value > 0x10FFFF) return std::nullopt;
  }
  // Allowed are tab, LF, CR, 0x20 to 0xD7FF, 0xE000 to 0xFFFD and all above 0xFFFF; so "#0",
  // "#xD800" and "#xFFFE" give none.
  const bool valid = value == 0x9 || value == 0xA || value == 0xD ||
                     (value >= 0x20 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0xFFFD) ||
                     value >= 0x10000;
  if (!valid) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<std::string_view> predefined_entity(std::string_view name) {
  // The views point at string literals, so they outlive any input.
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  return std::nullopt;
}

}  // namespace tavro::platform
