// A pull tokenizer for XML held in memory: the events of a document one at a time, for
// readers that must keep what they saw before a fault. It does no DTD processing and
// never fetches anything: a document type is one event, and a reference to any entity
// is an event of its own that the caller resolves (only the five predefined entities
// and character references mean anything), so entity expansion cannot blow up.
//
// What it checks: tags, comments, CDATA sections, processing instructions and
// references must be complete, and every end tag must name the innermost open element.
// Input that ends with elements still open is not an error. Names and attribute values
// are not validated beyond their delimiters. Elements may nest at most XML_MAX_DEPTH
// deep: every open element costs its reader, and the reader's caller, memory.
//
// The input is either held whole in memory or pulled piece by piece from a source, so
// a part far larger than memory should hold can be read until the caller has enough;
// then only the construct being read is kept, and a text may come as several Text
// events in a row (never split between a CR and its LF).
//
// Threads: one XmlReader per thread; the free functions are pure. Every view an event
// holds points into the input or into the reader and stays valid until the next call
// of `next`; input held in memory must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

enum class XmlEventKind : std::uint8_t {
  StartElement,
  EndElement,
  EmptyElement,  // <a/>, never reported as a start and an end
  Text,
  CData,
  Comment,
  Declaration,  // <?xml ...?>
  ProcessingInstruction,
  DocType,
  EntityReference,  // &name; in text, the name without '&' and ';'
  EndOfInput,
};

struct XmlAttribute {
  std::string_view key;        // the raw qualified name
  std::string_view raw_value;  // between the quotes, nothing replaced
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::EndOfInput;
  // Element events: the raw qualified name. EntityReference: the name between '&' and
  // ';'. Text, CData, Comment, Declaration, ProcessingInstruction, DocType: the raw
  // content between the delimiters.
  std::string_view name;
  std::span<const XmlAttribute> attributes;  // start and empty elements only
};

inline constexpr std::size_t XML_MAX_DEPTH = 5'000;

struct XmlError {
  std::string message;  // Swedish, saying what and where ("rad 3, byte 120")
  // The nesting limit, not malformed input: a caller that keeps what came before a
  // fault may still want to tell the user.
  bool too_deep = false;
  bool operator==(const XmlError&) const = default;
};

// More input for a streaming reader: appends the next piece to `buffer` and returns
// true, or returns false at the end of the input (or when the input cannot go on).
using XmlSource = std::function<bool(std::string& buffer)>;

class XmlReader {
 public:
  explicit XmlReader(std::string_view input);
  explicit XmlReader(XmlSource source);

  // The next event; EndOfInput at the end, again on every later call. After an error
  // the reader stays at the error and returns it again.
  [[nodiscard]] std::expected<XmlEvent, XmlError> next();

 private:
  std::expected<XmlEvent, XmlError> fail(std::string message, std::size_t at);
  // A construct that runs to the end of what is loaded: more input is needed when the
  // source may give more, else the construct is malformed.
  std::expected<XmlEvent, XmlError> unfinished(std::string message, std::size_t at);
  std::string location(std::size_t at) const;
  void load_more();
  std::expected<XmlEvent, XmlError> event();
  std::expected<XmlEvent, XmlError> markup();
  std::expected<XmlEvent, XmlError> tag();
  std::expected<XmlEvent, XmlError> reference();
  [[nodiscard]] std::string_view innermost_open() const;

  std::string_view input_;
  std::size_t pos_ = 0;
  // Where the next '<' and '&' at or after pos_ were found (input size: none left).
  std::size_t next_lt_ = std::string_view::npos;
  std::size_t next_amp_ = std::string_view::npos;
  // Names of the open elements, innermost last, copied: a streamed input moves.
  std::string open_names_;
  std::vector<std::size_t> open_starts_;
  std::vector<XmlAttribute> attributes_;
  std::optional<XmlError> error_;
  // Streaming: the loaded input (input_ views it), what was dropped before it, whether
  // the source has ended, and whether the event being read ran out of input.
  XmlSource source_;
  std::string buffer_;
  std::size_t dropped_bytes_ = 0;
  std::size_t dropped_lines_ = 0;
  bool at_end_ = true;
  bool wants_more_ = false;
};

// An attribute value as XML 1.0 normalises it: CR LF and lone CR count as one line end,
// every tab and line end becomes a space, and the five predefined entities and
// character references are replaced. A reference to any other entity, or a malformed
// or invalid one, fails.
[[nodiscard]] std::expected<std::string, XmlError> unescape_attribute_value(
    std::string_view raw_value);

// Text with CR LF and lone CR turned into LF.
[[nodiscard]] std::string normalize_line_ends(std::string_view text);

// The character a character reference names: "#65" or "#x41" (the name as an
// EntityReference event gives it). None when malformed or not an XML character.
[[nodiscard]] std::optional<char32_t> character_reference(std::string_view name);

// The text of a predefined entity ("amp" gives "&"), or none.
[[nodiscard]] std::optional<std::string_view> predefined_entity(std::string_view name);

}  // namespace tavro::platform
