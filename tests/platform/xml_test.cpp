// The XML pull tokenizer: its events, what it refuses, and the unescaping helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/xml/reader.hpp"

namespace tavro::platform {
namespace {

using K = XmlEventKind;

// Every event of `reader` as "kind:name", up to the end or the first error ("error", or
// "error: message" with `messages`). Text events in a row are joined, as a streamed input
// may deliver one text in pieces.
std::vector<std::string> events(XmlReader& reader, bool messages = false) {
  // NAMES is indexed by the integer value of the event kind, so its order must follow the
  // enumerators of XmlEventKind; a new kind needs a new name here at the same place.
  static const char* const NAMES[] = {"start", "end", "empty",   "text",   "cdata", "comment",
                                      "decl",  "pi",  "doctype", "entity", "eof"};
  std::vector<std::string> out;
  for (;;) {
    const auto event = reader.next();
    if (!event) {
      // An error ends the list. Only the streamed comparisons ask for the message, so the error's
      // text and its place must match there as well.
      out.push_back(messages ? "error: " + event.error().message : "error");
      return out;
    }
    // A text piece is added to the text entry before it. For example, "<a>ab</a>" pulled one byte
    // at a time gives "text:a" and then "b", which become "text:ab". An entity or any other event
    // in between starts a new entry, so texts on either side of a reference stay apart.
    if (event->kind == K::Text && !out.empty() && out.back().starts_with("text:")) {
      out.back() += event->name;
      continue;
    }
    out.push_back(std::string(NAMES[static_cast<int>(event->kind)]) + ":" +
                  std::string(event->name));
    // End of input is the last event, so the loop stops there instead of pulling again.
    if (event->kind == K::EndOfInput) return out;
  }
}

// Reads the whole input at once. The streamed results are checked against this.
std::vector<std::string> events(std::string_view xml, bool messages = false) {
  XmlReader reader(xml);
  return events(reader, messages);
}

// The same input pulled from a source `piece` bytes at a time.
std::vector<std::string> streamed_events(std::string_view xml, std::size_t piece) {
  std::size_t given = 0;
  // The source adds at most `piece` more bytes to the reader's buffer and returns false once
  // nothing is left. For example, "<a/>" with piece 3 gives "<a/", then ">", then nothing and
  // false.
  XmlReader reader([&](std::string& buffer) {
    const auto more = xml.substr(given, piece);
    buffer += more;
    given += more.size();
    return !more.empty();
  });
  return events(reader, true);
}

TEST(XmlReader, EventsOfWellFormedInput) {
  struct Case {
    const char* name;
    std::string_view xml;
    std::vector<std::string> expected;
  };
  // The doctype name keeps its leading space and the raw internal subset. Declared entities are
  // never expanded, so a nested "bomb" gives only the single event "entity:b".
  const Case cases[] = {
      {"empty element is one event", "<a/>", {"empty:a", "eof:"}},
      {"start and end stay two", "<a></a>", {"start:a", "end:a", "eof:"}},
      {"text is not trimmed", "<w:t> x </w:t>", {"start:w:t", "text: x ", "end:w:t", "eof:"}},
      {"references are events of their own",
       "<a>x&amp;y&#x41;</a>",
       {"start:a", "text:x", "entity:amp", "text:y", "entity:#x41", "end:a", "eof:"}},
      {"declared entity is only a name",
       "<!DOCTYPE d [<!ENTITY e \"\">]><d>a&e;b</d>",
       {"doctype: d [<!ENTITY e \"\">]", "start:d", "text:a", "entity:e", "text:b", "end:d",
        "eof:"}},
      {"entity bomb expands nothing",
       "<!DOCTYPE l [<!ENTITY a \"xx\"><!ENTITY b \"&a;&a;&a;\">]><l>&b;</l>",
       {"doctype: l [<!ENTITY a \"xx\"><!ENTITY b \"&a;&a;&a;\">]", "start:l", "entity:b", "end:l",
        "eof:"}},
      {"declaration, comment, instruction, cdata",
       "<?xml version=\"1.0\"?><!-- c --><?pi x?><a><![CDATA[<b>]]></a>",
       {"decl:xml version=\"1.0\"", "comment: c ", "pi:pi x", "start:a", "cdata:<b>", "end:a",
        "eof:"}},
      {"open elements at the end are no error",
       "<a><b>x",
       {"start:a", "start:b", "text:x", "eof:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(c.xml), c.expected);
  }
}

TEST(XmlReader, MalformedInputEndsWithAnError) {
  const std::string_view cases[] = {
      "<a></b>", "</a>", "<a><!-- x", "<a>x & y</a>", "<a x='1<2'/>", "<a x=1/>",
      "<a x/>",  "<a",   "<>",        "<![CDATA[x",   "<!ELEMENT a>", "<a/ >",
  };
  for (const auto xml : cases) {
    SCOPED_TRACE(xml);
    // Only the last event is checked, so what comes before the error is not pinned down here.
    EXPECT_EQ(events(xml).back(), "error");
  }
}

TEST(XmlReader, EveryEventBeforeAMismatchedEndTagIsDelivered) {
  std::string xml = "<w:body>";
  for (int i = 0; i < 1000; ++i) xml += "<w:p><w:t>x</w:t></w:p>\n";
  xml += "</w:bdy>";
  XmlReader reader(xml);
  int paragraph_ends = 0;
  for (;;) {
    const auto event = reader.next();
    if (!event) {
      EXPECT_EQ(event.error().message,
                "sluttaggen </w:bdy> passar inte till <w:body> (rad 1001, byte " +
                    std::to_string(xml.size() - 8) + ")");
      break;
    }
    // End of input must never come before the mismatch is reported.
    ASSERT_NE(event->kind, K::EndOfInput);
    if (event->kind == K::EndElement && event->name == "w:p") ++paragraph_ends;
  }
  EXPECT_EQ(paragraph_ends, 1000);
  // After the first error, later calls to next keep failing and do not go on.
  EXPECT_FALSE(reader.next()) << "the error stays";
}

// A streamed input gives the events the whole input gives, wherever its pieces end,
// errors and their places included.
TEST(XmlReader, StreamedInputGivesTheSameEvents) {
  const std::string_view documents[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"x\">]><!-- c -->\r\n<d a=\"1 &amp; 2\" "
      "b='x'>t\r\nu&amp;v&#x41;&e;<![CDATA[<c>]]><?pi y?><e/></d>",
      "<a>\n<b>x</b>\n</c>",
      "<a>x & y</a>",
      "<a><!-- never closed",
      "<a x='1<2'/>",
  };
  for (const auto xml : documents) {
    SCOPED_TRACE(xml);
    const auto whole = events(xml, true);
    // Piece sizes from one byte up to larger than some inputs split tags, references, CR LF pairs
    // and CDATA at every kind of place.
    for (const std::size_t piece : {1, 2, 3, 7, 64}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(streamed_events(xml, piece), whole);
    }
  }
  // The reader leaves CR LF in text as it is. Line ends are only normalized by
  // normalize_line_ends.
  EXPECT_EQ(events("<a>t\r\nu</a>"),
            (std::vector<std::string>{"start:a", "text:t\r\nu", "end:a", "eof:"}));
}

// Elements nest at most XML_MAX_DEPTH deep; the error says so and is told apart from
// malformed input.
TEST(XmlReader, NestingDeeperThanTheLimitIsAnError) {
  std::string xml;
  // XML_MAX_DEPTH open elements with an empty element inside them still read to the end without an
  // error.
  for (std::size_t i = 0; i < XML_MAX_DEPTH; ++i) xml += "<p>";
  xml += "<q/>";
  XmlReader at_limit(xml);
  for (;;) {
    const auto event = at_limit.next();
    ASSERT_TRUE(event) << event.error().message;
    if (event->kind == K::EndOfInput) break;
  }
  xml += "<p>";
  XmlReader deeper(xml);
  for (;;) {
    const auto event = deeper.next();
    if (event) continue;
    // The second field, too_deep, is true. The place is xml.size() - 3, where the added "<p>"
    // begins.
    EXPECT_EQ(event.error(), (XmlError{"elementen ligger djupare än 5000 nivåer (rad 1, byte " +
                                           std::to_string(xml.size() - 3) + ")",
                                       true}));
    break;
  }
  XmlReader malformed("<a></b>");
  (void)malformed.next();
  // A mismatched end tag fails with too_deep false, so a caller can tell a nesting limit apart
  // from malformed input.
  EXPECT_FALSE(malformed.next().error().too_deep);
}

TEST(XmlReader, AttributesAreRawUntilUnescaped) {
  // The attributes include spaces around "=", single quotes, and a CR LF and a tab inside a value.
  XmlReader reader("<w:pStyle w:val=\"a&amp;b\" x = 'y\r\nz\t!' />");
  const auto event = reader.next();
  ASSERT_TRUE(event);
  ASSERT_EQ(event->attributes.size(), 2u);
  EXPECT_EQ(event->attributes[0].key, "w:val");
  EXPECT_EQ(event->attributes[0].raw_value, "a&amp;b");
  EXPECT_EQ(unescape_attribute_value(event->attributes[0].raw_value), "a&b");
  // CR LF becomes one space and the tab another, so "y\r\nz\t!" unescapes to "y z !".
  EXPECT_EQ(unescape_attribute_value(event->attributes[1].raw_value), "y z !");
}

TEST(XmlReader, UnescapingAndLineEnds) {
  EXPECT_EQ(unescape_attribute_value("&lt;&gt;&quot;&apos;&#228;&#x41;"), "<>\"'äA");
  // An unknown name, a NUL reference, a surrogate, a bare "&" and an empty reference each give no
  // value.
  for (const auto bad : {"&nbsp;", "&#0;", "&#xD800;", "a & b", "&;"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(unescape_attribute_value(bad));
  }
  // Each CR LF pair and each lone CR, a trailing one included, becomes a single LF.
  EXPECT_EQ(normalize_line_ends("a\r\nb\rc\nd\r"), "a\nb\nc\nd\n");
  EXPECT_EQ(character_reference("#x41"), U'A');
  EXPECT_EQ(character_reference("#65"), U'A');
  EXPECT_EQ(character_reference("#x1F600"), U'\U0001F600');
  // These fail: no digits, above U+10FFFF, the noncharacter U+FFFE, a stray letter in a decimal
  // number, a named reference, and a decimal too large for a code point.
  for (const auto bad : {"#", "#x", "#x110000", "#xFFFE", "#1a", "amp", "#99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(character_reference(bad));
  }
}

}  // namespace
}  // namespace tavro::platform
