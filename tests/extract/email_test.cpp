#include "core/extract/email.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/extract/detail/email_headers.hpp"
#include "core/extract/html.hpp"
#include "tests/support/address_space_limit.hpp"
#include "tests/support/block_summary.hpp"
#include "tests/support/email_fixtures.hpp"
#include "tests/support/hostile_documents.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::block_summaries;
using testing::bytes_of;
using ::testing::ElementsAre;
using testing::expect_reader_cases;
using testing::HasErrorText;

TEST(ExtractEmail, SubjectHeaderLinesAndTwoParagraphs) {
  const std::string eml =
      "From: Eva Ek <eva@example.se>\r\n"
      "To: per@example.se\r\n"
      "Cc: Kim <kim@example.se>, lo@example.se\r\n"
      "Subject: =?iso-8859-1?q?M=F6te_p=E5?= fredag\r\n"
      "Date: Tue, 5 Mar 2024 09:07:00 +0100\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "Hej Per,\r\nvi ses.\r\n\r\nHälsningar\r\nEva\r\n";
  const auto document = extract_email(bytes_of(eml), "reserv");
  ASSERT_TRUE(document.has_value()) << document.error().text();
  EXPECT_EQ(document->title, "Möte på fredag");
  EXPECT_THAT(
      block_summaries(*document),
      ElementsAre("H1 Möte på fredag", "P Från: Eva Ek <eva@example.se>", "P Till: per@example.se",
                  "P Kopia: Kim <kim@example.se>, lo@example.se",
                  "P Datum: 2024-03-05T09:07:00+01:00", "P Hej Per, vi ses.", "P Hälsningar Eva"));
  EXPECT_THAT(testing::paragraph_numbers(*document), ElementsAre(1, 2, 3, 4, 5, 6, 7));
}

TEST(ExtractEmail, Headers) {
  const std::string body = "Content-Type: text/plain\r\n\r\nText\r\n";
  expect_reader_cases(extract_email,
                      {
                          {"two To headers list only the last",
                           "Subject: S\r\nTo: a@x.se\r\nTo: B <b@x.se>\r\n" + body,
                           "S",
                           {"H1 S", "P Till: B <b@x.se>", "P Text"}},
                          {"a group is flattened without its name",
                           "Subject: S\r\nTo: Lag: a@x.se, B <b@x.se>;\r\n" + body,
                           "S",
                           {"H1 S", "P Till: a@x.se, B <b@x.se>", "P Text"}},
                          {"a bare mailbox and a name with mailbox",
                           "Subject: S\r\nFrom: eva@x.se\r\nCc: \"Ek, Eva\" <eva@x.se>\r\n" + body,
                           "S",
                           {"H1 S", "P Från: eva@x.se", "P Kopia: Ek, Eva <eva@x.se>", "P Text"}},
                          {"a date at zone zero ends in Z",
                           "Subject: S\r\nDate: 5 Mar 2024 09:07:00 +0000\r\n" + body,
                           "S",
                           {"H1 S", "P Datum: 2024-03-05T09:07:00Z", "P Text"}},
                          {"a negative zone keeps its offset",
                           "Subject: S\r\nDate: Tue, 5 Mar 2024 21:07:09 -0430\r\n" + body,
                           "S",
                           {"H1 S", "P Datum: 2024-03-05T21:07:09-04:30", "P Text"}},
                          {"the last subject counts",
                           "Subject: Gammal\r\nSubject: Ny\r\n" + body,
                           "Ny",
                           {"H1 Ny", "P Text"}},
                      });
}

TEST(ExtractEmail, HtmlBodies) {
  expect_reader_cases(
      extract_email,
      {
          {"no subject: an html level-1 heading does not become the title",
           "From: eva@x.se\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<html><head><title>Inte heller</title></head><body><h1>Rubrik</h1><p>Text</p></body>"
           "</html>\r\n",
           "reserv",
           {"P Från: eva@x.se", "H1 Rubrik", "P Text"}},
          {"an html-only message gives its headings and list items",
           "Subject: Lista\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; "
           "boundary=b\r\n"
           "\r\n--b\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: "
           "quoted-printable\r\n\r\n"
           "<h2>Att g=C3=B6ra</h2><ul><li>Ett</li><li>Tv=C3=A5</li></ul>\r\n--b--\r\n",
           "Lista",
           {"H1 Lista", "H2 Att göra", "L Ett", "L Två"}},
          {"a plain body wins over the html one",
           "Subject: S\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
           "--b\r\nContent-Type: text/html\r\n\r\n<p>Html</p>\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nPlain\r\n--b--\r\n",
           "S",
           {"H1 S", "P Plain"}},
      });
}

TEST(ExtractEmail, BodyCharsets) {
  expect_reader_cases(
      extract_email,
      {
          {"iso-8859-1 reads as windows-1252",
           "Subject: S\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n\x93"
           "Citat\x94 p\xE5\r\n",
           "S",
           {"H1 S", "P \u201CCitat\u201D på"}},
          {"an unknown charset is decoded as a page would be",
           "Subject: S\r\nContent-Type: text/plain; charset=x-okand\r\n\r\nr\xE4ksm\xF6rg\xE5s\r\n",
           "S",
           {"H1 S", "P räksmörgås"}},
          {"base64 in koi8-r",
           "Subject: S\r\nContent-Type: text/plain; charset=koi8-r\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nwdfH\r\n",
           "S",
           {"H1 S", "P авг"}},
      });
}

TEST(ExtractEmail, Attachments) {
  const std::string eml =
      "Subject: Bilagor\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n"
      "--x\r\nContent-Type: text/plain\r\n\r\nSe bifogat.\r\n"
      "--x\r\nContent-Type: application/pdf; name=\"avtal.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
      "--x\r\nContent-Type: application/octet-stream\r\n\r\nnamnlos\r\n"
      "--x\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"not.txt\"\r\n"
      "\r\nInte brödtext\r\n"
      "--x\r\nContent-Type: message/rfc822; name=\"vidare.eml\"\r\n\r\n"
      "Subject: Inre\r\n\r\nInre text\r\n"
      "--x--\r\n";
  expect_reader_cases(
      extract_email,
      {
          {"named by content type or disposition, unnamed left out",
           eml,
           "Bilagor",
           {"H1 Bilagor", "P Se bifogat.", "P Bilagor: avtal.pdf, not.txt, vidare.eml"}},
      });
}

TEST(ExtractEmail, Refusals) {
  for (const char* not_a_message : {"", "Content-Type: image/png\r\n\r\nx"}) {
    SCOPED_TRACE(not_a_message);
    EXPECT_THAT(
        extract_email(bytes_of(not_a_message), ""),
        HasErrorText("dokumentet kan inte läsas: filen är inte ett läsbart e-postmeddelande"));
  }

  std::string large = "Subject: Stor\r\nContent-Type: text/plain\r\n\r\nJa\r\n";
  large.resize(MAX_EMAIL_BYTES, ' ');
  const auto read = extract_email(bytes_of(large), "");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_THAT(block_summaries(*read), ElementsAre("H1 Stor", "P Ja"));
  large += ' ';
  EXPECT_THAT(extract_email(bytes_of(large), ""),
              HasErrorText("dokumentet kan inte läsas: e-postfilen är för stor"));
}

// GMime asserts (three "CRITICAL" lines on standard error) when handed an empty buffer.
TEST(ExtractEmail, EmptyFileNeverReachesTheParser) {
  int complaints = 0;
  const GLogFunc previous =
      g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*,
                                   gpointer count) { ++*static_cast<int*>(count); },
                                &complaints);
  const auto read = extract_email(Bytes{}, "");
  g_log_set_default_handler(previous, nullptr);
  EXPECT_THAT(
      read, HasErrorText("dokumentet kan inte läsas: filen är inte ett läsbart e-postmeddelande"));
  EXPECT_EQ(complaints, 0);
}

// Messages just under the size cap whose parts or header lines would each cost GMime an
// object: refused with their own text in a child that may map only 300 MiB more than
// the message itself, where an unbounded parse took gigabytes or ended in GLib's abort.
TEST(ExtractEmail, MillionsOfPartsOrHeaderLinesAreRefusedWithinBoundedMemory) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {"tiny parts", testing::email_of_tiny_parts(MAX_EMAIL_BYTES - 100),
       "dokumentet kan inte läsas: e-postmeddelandet har orimligt många delar"},
      {"header lines", testing::email_of_header_lines(3'000'000),
       "dokumentet kan inte läsas: e-postmeddelandet har orimligt många huvudrader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 60, [&] {
      const auto read = extract_email(c.bytes, "");
      return !read && read.error().text() == c.text;
    }));
  }
}

TEST(ExtractEmail, PartsAndHeadersUpToTheLimitsAreRead) {
  std::string eml = "Subject: Många\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  eml += "--b\r\nContent-Type: text/plain\r\n\r\nBrödtext\r\n";
  for (std::size_t i = 1; i < MAX_EMAIL_BOUNDARY_LINES - 1; ++i) eml += "--b\r\n\r\nx\r\n";
  eml += "--b--\r\n";
  std::string headers = "Subject: Rader\r\n";
  for (std::size_t i = 1; i < MAX_EMAIL_HEADERS; ++i) headers += "X-A: b\r\n";
  headers += "\r\nText\r\n";
  // The limits themselves cost GMime little: both read within the same memory bound.
  EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 60, [&] {
    const auto parts = extract_email(bytes_of(eml), "");
    const auto lines = extract_email(bytes_of(headers), "");
    return parts && lines &&
           block_summaries(*parts) == std::vector<std::string>{"H1 Många", "P Brödtext"} &&
           block_summaries(*lines) == std::vector<std::string>{"H1 Rader", "P Text"};
  }));
}

bool has_note(const ExtractedDocument& document) {
  return std::ranges::find(document.notes, DOCUMENT_TOO_LARGE_NOTE) != document.notes.end();
}

// A subject or a To line past the header bound keeps its first words or addresses whole,
// the body is read, and the note says the rest was left out.
TEST(ExtractEmail, AHeaderPastItsBoundIsCutAndTheBodyRead) {
  const auto subject = extract_email(testing::email_of_folded_subject(200'000), "");
  ASSERT_TRUE(subject.has_value()) << subject.error().text();
  EXPECT_GT(subject->title.size(), MAX_EMAIL_HEADER_BYTES / 3);
  EXPECT_LE(subject->title.size(), MAX_EMAIL_HEADER_BYTES);
  EXPECT_TRUE(subject->title.starts_with("a a a") && subject->title.ends_with(" a"));
  EXPECT_EQ(subject->title.find_first_not_of("a "), std::string::npos);
  EXPECT_EQ(block_summaries(*subject).back(), "P Brödtext.");
  EXPECT_THAT(subject->notes, ElementsAre(DOCUMENT_TOO_LARGE_NOTE));

  const auto addresses = extract_email(testing::email_of_addresses(50'000), "");
  ASSERT_TRUE(addresses.has_value()) << addresses.error().text();
  const auto blocks = block_summaries(*addresses);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], "H1 adresser");
  EXPECT_TRUE(blocks[2].starts_with("P Till: m0@example.se, m1@example.se, m2@example.se"));
  EXPECT_TRUE(blocks[2].ends_with("@example.se"));
  EXPECT_GT(blocks[2].size(), MAX_EMAIL_HEADER_BYTES / 2);
  EXPECT_LE(blocks[2].size(), MAX_EMAIL_HEADER_BYTES);
  EXPECT_EQ(blocks[3], "P Brödtext.");
  EXPECT_THAT(addresses->notes, ElementsAre(DOCUMENT_TOO_LARGE_NOTE));
}

// At full size, where GMime's objects for every word or address took two gigabytes: read
// with the body in a child that may map only 300 MiB more than the message.
TEST(ExtractEmail, AHeaderOfMillionsOfWordsOrAddressesIsReadWithinBoundedMemory) {
  const Bytes messages[] = {testing::email_of_folded_subject(15'000'000),
                            testing::email_of_addresses(2'400'000)};
  for (const Bytes& message : messages) {
    ASSERT_LE(message.size(), MAX_EMAIL_BYTES);
    EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 60, [&] {
      const auto read = extract_email(message, "");
      return read && has_note(*read) && block_summaries(*read).back() == "P Brödtext.";
    }));
  }
}

// Where GMime's reading hangs on where its read buffer falls, the header bound holds
// whichever way it reads: an attached message behind a hidden transfer encoding, behind a
// boundary that holds a CR, or behind a boundary inside a long line, at full size, read in
// a child that may map only 300 MiB more than the message.
TEST(ExtractEmail, MessagesGMimeMayReadOtherwiseStayWithinBoundedMemory) {
  const Bytes messages[] = {testing::email_of_hidden_encoding(15'000'000),
                            testing::email_of_boundary_with_cr(2'400'000),
                            testing::email_of_boundary_inside_long_line(15'000'000)};
  for (const Bytes& message : messages) {
    ASSERT_LE(message.size(), MAX_EMAIL_BYTES);
    EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 60, [&] {
      const auto read = extract_email(message, "");
      return read && has_note(*read) && block_summaries(*read)[0] == "H1 bifogat";
    }));
  }
}

// An attached message's Subject folded 15 M times behind part headers that open or close
// oddly (message ids on lines led by a blank or a tab under the boundary line, before the
// part's base64; a digest part's second Content-Type GMime cannot read, or "message") is
// cut with the note, and the text part before it read, in a child that may map only 300
// MiB more than the message.
TEST(ExtractEmail, AttachedMessagesBehindOddPartHeadersStayWithinBoundedMemory) {
  std::vector<Bytes> messages = {testing::email_of_ids_before_encoding(15'000'000, ' '),
                                 testing::email_of_ids_before_encoding(15'000'000, '\t')};
  for (const std::string_view second : {"text", "", "garbage here", "/", "message"}) {
    messages.push_back(testing::email_of_second_type_in_digest(15'000'000, second));
  }
  for (const Bytes& message : messages) {
    ASSERT_LE(message.size(), MAX_EMAIL_BYTES);
    EXPECT_TRUE(testing::passes_in_capped_child(300u << 20, 60, [&] {
      const auto read = extract_email(message, "");
      if (!read || !has_note(*read)) return false;
      const auto blocks = block_summaries(*read);
      return blocks[0] == "H1 bifogat" && std::ranges::count(blocks, "P Brödtext före.") == 1;
    }));
  }
}

// An attached message in a digest gets the type of a part outside any digest for its own
// headers: where a line without a colon among them leaves the walk unsure, its HTML body
// of one 300 KB line is still no header block, and nothing is cut.
TEST(ExtractEmail, AnAttachedMessagesOwnBodyInADigestIsReadWhole) {
  std::string line = "<p style=\"color:#333;margin:0\">";
  while (line.size() < 300'000) line += "ord: ord ";
  const std::string message =
      "From: a@example.com\r\nSubject: samling\r\nContent-Type: multipart/digest; boundary=d\r\n"
      "\r\n--d\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBrödtext.\r\n--d\r\n\r\n"
      "From: b@example.com\r\nX-Mailer PHP/7.4\r\nSubject: nyhetsbrev\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n" + line + "</p>\r\n--d--\r\n";
  EXPECT_FALSE(email_header_fields(message).certain);
  const auto read = extract_email(bytes_of(message), "");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_THAT(read->notes, ElementsAre());
  EXPECT_THAT(block_summaries(*read),
              ElementsAre("H1 samling", "P Från: a@example.com", "P Brödtext."));
}

// What GMime reads as text, where the walk could not be sure it is not an attached
// message, keeps the lines after a line cut at the bound; a Content-Type cut at the bound
// keeps its boundary, so the parts are read.
TEST(ExtractEmail, TextAfterACutLineAndPartsAfterACutTypeAreRead) {
  const auto text = extract_email(testing::email_of_hidden_type(300'000), "");
  ASSERT_TRUE(text.has_value()) << text.error().text();
  const auto blocks = block_summaries(*text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_TRUE(blocks[2].starts_with("P Text: ord ord")) << blocks[2].substr(0, 40);
  EXPECT_TRUE(blocks[2].ends_with(" ord Efter raden.")) << blocks[2].substr(blocks[2].size() - 40);
  EXPECT_GT(blocks[2].size(), MAX_EMAIL_HEADER_BYTES / 2);
  EXPECT_TRUE(has_note(*text));

  const auto parts = extract_email(testing::email_of_boundary_after_parameters(30'000), "");
  ASSERT_TRUE(parts.has_value()) << parts.error().text();
  EXPECT_THAT(block_summaries(*parts),
              ElementsAre("H1 parametrar", "P Från: a@example.com", "P Brödtext."));
  EXPECT_TRUE(has_note(*parts));
}

// Messages at the header bounds are read whole. A forwarded message in base64 is content
// to GMime, as a part without headers whose lines run past the total is junk it skips:
// both reach it as they stand, with no note. A message or a part whose own headers pass
// the total loses only the headers past it: its body and the parts after it are read,
// with the note.
TEST(ExtractEmail, MessagesAtTheHeaderBoundsAreReadWhole) {
  struct Case {
    std::string_view name;
    std::string_view names;  // the attachments' line
    bool cut;
  };
  const Case cases[] = {
      {"forwarded message/rfc822 in base64, 6 MB", "P Bilagor: vidare.eml, efter.csv", false},
      {"forwarded message/global in base64, 6 MB", "P Bilagor: vidare.eml, efter.csv", false},
      {"a part without headers, 5 MB of lines before a blank line", "P Bilagor: efter.csv", false},
      {"a message whose own headers pass the total", "P Bilagor: efter.csv", true},
      {"a part whose headers pass the total", "P Bilagor: del.csv, efter.csv", true},
  };
  const auto messages = testing::bound_shaped_emails();
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(messages[i].name, c.name);
    EXPECT_EQ(bound_email_headers(messages[i].text).has_value(), c.cut);
    const auto read = extract_email(bytes_of(messages[i].text), "");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    const auto blocks = block_summaries(*read);
    ASSERT_GE(blocks.size(), 6u);
    EXPECT_EQ(blocks[1], "P Från: Eva Ek <eva@example.se>");
    EXPECT_TRUE(blocks[4].starts_with("P Hej! Här kommer underlagen")) << blocks[4];
    EXPECT_EQ(blocks.back(), c.names);
    EXPECT_EQ(has_note(*read), c.cut);
  }
}

// One fault among a message's headers, or a ruler of dashes, leaves the header walk
// unsure how GMime reads the headers, yet GMime reads each of these bodies whole: a table
// or a log on one line past the header bound is read whole, with no note.
TEST(ExtractEmail, AFaultyHeaderLineOrARulerOfDashesCostsNoBody) {
  for (const testing::NamedEmail& email : testing::faulty_header_emails(300'000)) {
    SCOPED_TRACE(email.name);
    const auto read = extract_email(bytes_of(email.text), "");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_THAT(read->notes, ElementsAre());
    const auto blocks = block_summaries(*read);
    const std::size_t rows = static_cast<std::size_t>(std::ranges::count_if(
        blocks, [](const std::string& block) { return block.starts_with("T "); }));
    std::size_t written_rows = 0;
    for (auto at = email.text.find("<tr>"); at != std::string::npos;
         at = email.text.find("<tr>", at + 1)) {
      ++written_rows;
    }
    if (written_rows > 0) {
      // Every row, the first labelling the cells of the others.
      EXPECT_EQ(rows + 1, written_rows);
      EXPECT_EQ(blocks.back(), "T Rad 1: Sista raden; 7 kr: 0 kr");
      continue;
    }
    EXPECT_EQ(rows, 0u);
    const auto log = std::ranges::find_if(blocks, [](const std::string& block) {
      return block.find("INFO worker: jobb 1 klart;") != std::string::npos;
    });
    ASSERT_NE(log, blocks.end());
    EXPECT_GT(log->size(), 300'000u);
    EXPECT_TRUE(log->ends_with("klart; slut")) << log->substr(log->size() - 40);
  }
}

// An HTML body is walked only up to the HTML reader's bound; where the bound splits a
// character or a tag, the body ends before it, whether or not the part names its charset.
TEST(ExtractEmail, AnHtmlBodyCutAtItsBoundEndsOnAWholeCharacterOutsideATag) {
  struct Case {
    const char* name;
    std::size_t before_end;  // puts the bound after the first byte of "ä", or after "<"
    const char* end;
    bool charset;
    const char* last;
  };
  const Case cases[] = {
      {"inside ä", MAX_HTML_BYTES - 5, "<p>L\u00e4</p>", true, "P L"},
      {"inside ä, no charset named", MAX_HTML_BYTES - 5, "<p>L\u00e4</p>", false, "P L"},
      {"inside a tag", MAX_HTML_BYTES - 9, "<p>M</p><tr>", true, "P M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message = testing::email_of_html_body_ending(c.before_end, c.end);
    if (!c.charset) {
      const std::string_view label = "; charset=utf-8";
      const auto at = std::ranges::search(message, label).begin();
      message.erase(at, at + static_cast<std::ptrdiff_t>(label.size()));
    }
    const auto read = extract_email(message, "");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_THAT(block_summaries(*read),
                ElementsAre("H1 html", "P Från: a@example.com", "P Början", c.last));
    EXPECT_TRUE(has_note(*read));
  }
}

TEST(AddressText, NameAndMailbox) {
  EXPECT_EQ(address_text("Eva", "eva@x.se"), "Eva <eva@x.se>");
  EXPECT_EQ(address_text("Eva", std::nullopt), "Eva");
  EXPECT_EQ(address_text(std::nullopt, "eva@x.se"), "eva@x.se");
  EXPECT_EQ(address_text(std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace tavro
