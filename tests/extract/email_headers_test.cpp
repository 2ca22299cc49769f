#include "core/extract/detail/email_headers.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/email_fixtures.hpp"
#include "tests/support/hostile_documents.hpp"

namespace tavro {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Every header GMime's own parser hands over while it reads `message`, in order.
Fields gmime_fields(std::string_view message) {
  static const bool ready = (g_mime_init(), true);
  static_cast<void>(ready);
  Fields fields;
  const auto unref = [](gpointer object) { g_object_unref(object); };
  std::unique_ptr<GMimeStream, decltype(unref)> stream(
      g_mime_stream_mem_new_with_buffer(message.data(), message.size()), unref);
  std::unique_ptr<GMimeParser, decltype(unref)> parser(
      g_mime_parser_new_with_stream(stream.get()), unref);
  g_mime_parser_set_header_regex(
      parser.get(), "",
      [](GMimeParser*, const char* name, const char* value, gint64, gpointer out) {
        static_cast<Fields*>(out)->emplace_back(name, value);
      },
      &fields);
  if (GMimeMessage* parsed = g_mime_parser_construct_message(parser.get(), nullptr)) {
    g_object_unref(parsed);
  }
  return fields;
}

// The size of a header GMime handed over: the name, the colon and the value without its
// line break.
std::size_t header_size(const std::pair<std::string, std::string>& field) {
  std::string_view text = field.second;
  while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
  return field.first.size() + 1 + text.size();
}

// Every header is within the bounds: each no longer than the per-header bound, all
// together within the total and the reserve.
bool within_bounds(const Fields& fields) {
  std::size_t total = 0;
  for (const auto& field : fields) {
    if (header_size(field) > MAX_EMAIL_HEADER_BYTES) return false;
    total += header_size(field);
  }
  return total <= MAX_EMAIL_HEADER_TEXT + MAX_EMAIL_PART_HEADER_RESERVE;
}

// Every header GMime parses in `message` (as bounded, when the bound changes it) is within
// the bounds; false where one is not.
bool expect_gmime_reads_within_bounds(std::string_view message, const std::string& name) {
  const auto bounded = bound_email_headers(message);
  const Fields fields = gmime_fields(bounded ? *bounded : message);
  std::size_t total = 0;
  for (const auto& field : fields) {
    EXPECT_LE(header_size(field), MAX_EMAIL_HEADER_BYTES) << name << ": " << field.first;
    total += header_size(field);
  }
  EXPECT_LE(total, MAX_EMAIL_HEADER_TEXT + MAX_EMAIL_PART_HEADER_RESERVE) << name;
  return within_bounds(fields);
}

// Whether some Content-Type header of `message`, wherever it stands and with its folds,
// names a multipart or a message (stray CRs left out, as GMime may leave them out).
bool names_multipart_or_message(std::string_view message) {
  const auto lower = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c != '\r') out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return out;
  };
  for (std::size_t start = 0; start < message.size();) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    while (end + 1 < message.size() && (message[end + 1] == ' ' || message[end + 1] == '\t')) {
      end = std::min(message.find('\n', end + 1), message.size());
    }
    const std::string line = lower(message.substr(start, end - start));
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      const std::string value = line.substr(colon + 1);
      if (name == "content-type" && (value.find("multipart") != std::string::npos ||
                                     value.find("message") != std::string::npos)) {
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

Fields scanned_fields(std::string_view message) {
  Fields fields;
  for (const EmailHeaderField& field : email_header_fields(message).fields) {
    fields.emplace_back(field.name, field.value);
  }
  return fields;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Messages of random shape, small enough to hold every turn GMime's parser can take
// near each other: header lines with and without field names, folds, blanks before the
// colon, mbox lines; every kind of Content-Type and boundary parameter; message/* parts
// of every subtype under every transfer encoding; boundaries of the part, of the parts
// around it, near misses, end boundaries left out; either line ending; cut anywhere.
class MessageMaker {
 public:
  explicit MessageMaker(unsigned seed) : random_(seed) {}

  std::string message() {
    eol_ = pick({"\r\n", "\n"});
    open_.clear();
    std::string text = entity(0, true);
    if (chance(10)) text.resize(random_() % (text.size() + 1));
    return text;
  }

 private:
  bool chance(unsigned percent) { return random_() % 100 < percent; }
  std::string pick(std::initializer_list<std::string_view> choices) {
    return std::string(*(choices.begin() + random_() % choices.size()));
  }

  // Lines without a field name, `size` bytes of them in lines of random length.
  std::string nameless_lines(std::size_t size) {
    std::string lines;
    while (lines.size() < size) {
      std::string line;
      const std::size_t length = 8 + random_() % 1500;
      while (line.size() < length) line += line.size() % 8 == 7 ? ' ' : 'w';
      lines += line + eol_;
    }
    return lines;
  }

  // A line of words some 4 to 5 KB long, around GMime's read buffer.
  std::string long_words(std::size_t size) {
    std::string line;
    while (line.size() < size) line += line.size() % 9 == 8 ? ' ' : 'l';
    return line;
  }

  std::string header_noise() {
    switch (random_() % 14) {
      case 9: return nameless_lines(3000 + random_() % 6000);
      case 10: return "Subject: bare\rCR" + eol_;
      case 11: return std::string("X-Nul: a\0b", 11) + eol_;
      case 12:
        if (!open_.empty() && chance(50)) {
          return "X-Long: " + long_words(4000 + random_() % 1000) + "--" + open_.back() + eol_;
        }
        return "X-Long: " + long_words(4000 + random_() % 1000) + eol_;
      case 13: {
        // Past the bound, where the walk may not be certain of GMime's reading.
        std::string subject = "Subject: a";
        while (subject.size() < MAX_EMAIL_HEADER_BYTES + 20'000) subject += eol_ + " a";
        return subject + eol_;
      }
      case 0: return "Subject: ett" + eol_ + " tv\xC3\xA5" + eol_ + "\ttre" + eol_;
      case 1: return "X-Blank-Before : v" + eol_;
      case 2: return "no field name here" + eol_;
      case 3: return ": starts with a colon" + eol_;
      case 4: return " folded without a header" + eol_;
      case 5: return "X-N\xC3\xA4me: 8-bit name" + eol_;
      case 6: return "X-Ctrl\x01: v" + eol_;
      case 7: return "From someone Tue Mar  5 09:07:00 2024" + eol_;
      default: return "To: a@x.se," + eol_ + " b@x.se" + eol_;
    }
  }

  std::string boundary_name() {
    return pick({"b", "B", "b1", "=_x", "simple boundary", "b--", "a.b", "out\rer",
                 std::string_view("n\0l", 3)}) +
           std::to_string(open_.size());
  }

  // Lines that begin with a blank or a tab, as a list of message ids continued under a
  // boundary line: a few, or some 4 KB around GMime's read buffer.
  std::string blank_led_lines() {
    const std::size_t count = chance(50) ? 1 + random_() % 3 : 150 + random_() % 150;
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) {
      lines += pick({" ", "\t"}) + "<id" + std::to_string(i) + "@x.se>" + eol_;
    }
    return lines;
  }

  // A multipart's Content-Type; `boundary` becomes the boundary GMime reads where the
  // parameter is folded or its quote never closes, now and then.
  std::string multipart_type(std::string& boundary) {
    const std::string subtype = pick({"mixed", "alternative", "digest", "report", "MIXED"});
    const std::string head = boundary.substr(0, boundary.size() / 2);
    const std::string tail = boundary.substr(boundary.size() / 2);
    std::string escaped;
    for (const char c : tail) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
    switch (random_() % 12) {
      case 9: return "multipart/" + subtype + "; boundary*0=\"" + head + "\"; boundary*1=" + tail;
      case 10: return "multipart/" + subtype + "; BOUNDARY*=us-ascii'en'" + head + escaped;
      case 11:
        return "multipart/" + subtype + "; boundary*1*=" + escaped + "; boundary*0*=utf-8''" + head;
      case 0: return "multipart/" + subtype + "; boundary=" + boundary;
      case 1: return "multipart/" + subtype + "; foo=bar; boundary=\"" + boundary + "\"";
      case 2: return "Multipart/" + subtype + " (c); BOUNDARY=\"" + boundary + "\" (c)";
      case 3: return "multipart/" + subtype + ";" + eol_ + "\tboundary=\"" + boundary + "\"";
      case 4: return "multipart/" + subtype + "; junk; boundary=\"" + boundary + "\"";
      case 5: return "multipart/" + subtype + "; boundary=\"" + boundary + "\"; boundary=z";
      case 6: {
        const std::string type =
            "multipart/" + subtype + "; boundary=\"" + boundary + pick({"", " "});
        if (chance(50)) boundary = "\"" + boundary;
        return type;
      }
      case 7:
        if (chance(50)) {
          // Folded inside the value: GMime keeps the blank, not the line break.
          const std::string type =
              "multipart/" + subtype + "; boundary=\"" + head + eol_ + "\t" + tail + "\"";
          if (chance(70)) boundary = head + "\t" + tail;
          return type;
        }
        return "multipart/" + subtype;
      default: return "multipart /" + subtype + "; boundary = \"" + boundary + "\" ";
    }
  }

  std::string leaf_type() {
    return pick({"text/plain", "text/html; charset=utf-8", "message/rfc822", "message/RFC822",
                 "message/global", "message/news", "message/rfc2822", "message/delivery-status",
                 "message/disposition-notification", "message/feedback-report",
                 "message/partial; number=1", "message/external-body", "application/pdf",
                 "message", "(c) message / rfc822", "text"});
  }

  std::string encoding() {
    return pick({"7bit", "8bit", "binary", "base64", "BASE64", " quoted-printable",
                 "x-uuencode", "x-uue", "base64; x", "\"base64\"", "base64x"});
  }

  std::string content_line() {
    if (!open_.empty() && chance(5)) {
      // An open boundary far inside a long line, or followed by blanks past the buffer.
      const std::string& boundary = open_[random_() % open_.size()];
      if (chance(50)) return "--" + boundary + std::string(4000 + random_() % 1000, ' ') + eol_;
      return long_words(4000 + random_() % 1000) + "--" + boundary + eol_;
    }
    if (!open_.empty() && chance(30)) {
      const std::string& boundary = open_[random_() % open_.size()];
      switch (random_() % 5) {
        case 0: return "--" + boundary + "--" + eol_;
        case 1: return "--" + boundary + " \t" + eol_;
        case 2: return "--" + boundary + "x" + eol_;
        default: return "--" + boundary + eol_;
      }
    }
    // A line of text past the header bound, colons in it, and a ruler of dashes: where
    // no reading takes them for headers or a boundary, the bound leaves them whole.
    if (chance(2)) return long_text_line() + eol_;
    if (chance(2)) return std::string(3000, '-') + eol_;
    return pick({"text", "Note: looks like a header", "-- ", "--", "", "line of text"}) + eol_;
  }

  static const std::string& long_text_line() {
    static const std::string line = [] {
      std::string text = "Logg:";
      while (text.size() < MAX_EMAIL_HEADER_BYTES + 10'000) text += " 09:07 klart;";
      return text;
    }();
    return line;
  }

  // One entity: headers, blank line, content. The innermost boundary is open while
  // the content of a multipart is made.
  std::string entity(int depth, bool top) {
    std::string text;
    if (!top && chance(15)) text += header_noise();
    std::string type;
    std::string boundary;
    const bool multi = depth < 3 && chance(45);
    if (multi) {
      boundary = boundary_name();
      type = multipart_type(boundary);
    } else if (chance(85)) {
      type = leaf_type();
    }
    const auto add_headers = [&] {
      if (chance(30)) text += header_noise();
      if (chance(8)) text += nameless_lines(3000 + random_() % 6000);
      // Another Content-Type or Content-Transfer-Encoding before or after the part's own:
      // GMime reads the last type and the first encoding.
      const auto other_type = [&] {
        return "Content-Type: " +
               pick({"text/plain", "text", "", "garbage here", "/", "message", "message/rfc822"}) +
               eol_;
      };
      const auto other_encoding = [&] {
        return "Content-Transfer-Encoding: " + pick({"7bit", "base64", "", "garbage", "8bit"}) +
               eol_;
      };
      if (chance(10)) text += other_type();
      if (chance(5)) text += other_encoding();
      if (!type.empty()) text += pick({"Content-Type: ", "content-type:", "Content-Type :"}) + type + eol_;
      if (chance(8)) text += nameless_lines(3000 + random_() % 6000);
      if (chance(40)) text += "Content-Transfer-Encoding: " + encoding() + eol_;
      if (chance(10)) text += other_encoding();
      if (chance(10)) text += other_type();
    };
    if (top) text += "From: a@x.se" + eol_;
    add_headers();
    if (!chance(5)) text += eol_;  // the blank line, now and then left out
    const bool message = type.find("essage") != std::string::npos && depth < 3 && chance(70);
    if (multi) {
      open_.push_back(boundary);
      if (chance(50)) text += "Ingress." + eol_;
      const int parts = static_cast<int>(random_() % 4);
      for (int i = 0; i < parts; ++i) {
        text += "--" + boundary + (chance(10) ? "  " : "") + eol_;
        if (chance(8)) text += blank_led_lines();
        text += entity(depth + 1, false);
      }
      if (chance(80)) text += "--" + boundary + "--" + eol_;
      open_.pop_back();
      if (chance(30)) text += content_line();
    } else if (message) {
      text += entity(depth + 1, false);
    } else {
      for (int i = static_cast<int>(random_() % 4); i > 0; --i) text += content_line();
    }
    return text;
  }

  std::mt19937 random_;
  std::string eol_;
  std::vector<std::string> open_;
};

// The headers the scan finds are GMime's own, name for name and value for value, in
// messages of every common shape, at the bounds (as bounded), and in thousands of
// messages of random shape wherever the walk is certain of GMime's reading; where it is
// not, and everywhere else, every header GMime parses of the bounded message is within
// the bounds.
TEST(BoundEmailHeaders, FindsExactlyTheHeadersGMimeParses) {
  std::vector<testing::NamedEmail> messages = testing::ordinary_emails();
  for (testing::NamedEmail& email : testing::bound_shaped_emails()) {
    if (auto bounded = bound_email_headers(email.text)) email.text = std::move(*bounded);
    messages.push_back(std::move(email));
  }
  MessageMaker maker(20240305);
  for (int i = 0; i < 4000; ++i) messages.push_back({"random " + std::to_string(i), "", maker.message()});
  // Field names that run past GMime's read buffer, or to the end, stop its parse.
  for (const std::size_t length : {4222u, 4223u, 4224u, 4225u}) {
    messages.push_back({"field name of " + std::to_string(length), "",
                        "Subject: S\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
                            std::string(length, 'n') + ": v\r\nX-After: 1\r\n\r\nx\r\n--b\r\n"
                            "X-Next: 2\r\n\r\ny\r\n--b--\r\n"});
  }
  messages.push_back({"message ending inside a field name", "", "Subject: S\r\nX-Cut"});
  for (testing::NamedEmail& email : testing::faulty_header_emails(300'000)) {
    messages.push_back(std::move(email));
  }
  std::size_t uncertain = 0;
  // Messages the walk is unsure of whose every header GMime reads from the raw message
  // within the bounds, yet the bound cuts: text GMime reads whole, cut (of them, those
  // whose Content-Types name neither a multipart nor a message).
  std::size_t cut_though_whole = 0;
  std::size_t cut_though_whole_leaf = 0;
  std::size_t over = 0;  // GMime reads a header past the bounds from the bounded message
  for (const testing::NamedEmail& email : messages) {
    const EmailHeaderScan scan = email_header_fields(email.text);
    const Fields fields = gmime_fields(email.text);
    if (scan.certain) {
      ASSERT_EQ(scanned_fields(email.text), fields) << email.name << ":\n" << escaped(email.text);
    } else {
      ++uncertain;
      if (within_bounds(fields) && bound_email_headers(email.text).has_value()) {
        ++cut_though_whole;
        if (!names_multipart_or_message(email.text)) {
          ++cut_though_whole_leaf;
          ADD_FAILURE() << email.name << " is cut, though neither a multipart nor a message:\n"
                        << escaped(email.text.substr(0, 2000));
        }
      }
    }
    if (!expect_gmime_reads_within_bounds(email.text, email.name)) ++over;
  }
  // The random shapes reach both ways of bounding.
  EXPECT_GT(uncertain, 200u);
  EXPECT_LT(uncertain, messages.size() / 2);
  EXPECT_EQ(cut_though_whole_leaf, 0u);
  std::printf(
      "%zu messages, %zu the walk is unsure of; of these, %zu cut though GMime reads "
      "every header within the bounds (%zu neither multipart nor message); %zu over the "
      "bounds\n",
      messages.size(), uncertain, cut_though_whole, cut_though_whole_leaf, over);
}

TEST(BoundEmailHeaders, OrdinaryMessagesReachGMimeUncopied) {
  for (const testing::NamedEmail& email : testing::ordinary_mailbox(209)) {
    EXPECT_EQ(bound_email_headers(email.text), std::nullopt) << email.name;
  }
  // Every common shape is walked as GMime reads it, not bounded for any reading.
  for (const testing::NamedEmail& email : testing::ordinary_emails()) {
    EXPECT_TRUE(email_header_fields(email.text).certain) << email.name;
  }
}

// Each "--" far inside a line is held against every open boundary; past a budget of such
// comparisons the walk stops guessing and bounds every reading, so a line of millions of
// dashes inside a thousand nested multiparts costs no more than a line to walk.
TEST(BoundEmailHeaders, DashesFarInsideALineWithinDeepPartsLeaveTheReadingUncertain) {
  std::string message = "From: a@example.com\nSubject: streck\n";
  for (int level = 0; level < 1000; ++level) {
    const std::string boundary = "b" + std::to_string(level);
    message += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n--" +
               boundary + "\n";
  }
  message += "Content-Type: text/plain\n\nx" + std::string(3'000'000, '-') + "\nBrödtext.\n";
  EXPECT_FALSE(email_header_fields(message).certain);
  EXPECT_EQ(bound_email_headers(message), std::nullopt) << "no header is past a bound";
}

// Where GMime's reading hangs on its read buffer (lines without a field name before a
// part's Content-Transfer-Encoding or Content-Type, a CR inside a boundary, an open
// boundary far inside a long line), the headers it parses stay within the bounds
// whichever way it reads; and what it may read as text keeps the lines after a cut one.
TEST(BoundEmailHeaders, EveryReadingGMimeMayMakeStaysWithinTheBounds) {
  std::string subject = "Subject: a";
  while (subject.size() < MAX_EMAIL_HEADER_BYTES + 50'000) subject += "\r\n a";
  std::string to = "To: a@x.se";
  while (to.size() < MAX_EMAIL_HEADER_BYTES + 50'000) to += ", b@x.se";
  std::string many;
  while (many.size() < MAX_EMAIL_HEADER_TEXT + MAX_EMAIL_PART_HEADER_RESERVE + 500'000) {
    many += "X-Rad: " + std::string(200, 'r') + "\r\n";
  }
  std::string text_line = "Text:";
  while (text_line.size() < 300'000) text_line += " ord";
  // Lines of words: with a blank early in each, GMime's buffer may fall where it drops
  // the header after them.
  const auto nameless = [](std::size_t size, std::size_t line) {
    std::string lines;
    while (lines.size() < size) {
      std::string words;
      while (words.size() + 2 < line) words += words.size() % 8 == 7 ? ' ' : 'w';
      lines += words + "\r\n";
    }
    return lines;
  };
  const std::string head =
      "From: a@x.se\r\nSubject: S\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  int count = 0;
  int misread = 0;  // shapes GMime reads otherwise than the walk guessed
  const auto check = [&](const std::string& message) {
    expect_gmime_reads_within_bounds(message, "shape " + std::to_string(++count));
    const EmailHeaderScan scan = email_header_fields(message);
    if (!scan.certain && scanned_fields(message) != gmime_fields(message)) ++misread;
  };
  for (const std::size_t before : {3000u, 4100u, 5000u, 9000u}) {
    for (const std::size_t preamble : {0u, 1150u}) {
      const std::string start = head + std::string(preamble, 'p') + "\r\n--b\r\n";
      const std::string lines = nameless(before, preamble == 0 ? 1000 : 70);
      for (const std::string* inner : {&subject, &to, &many}) {
        // GMime's objects for the total take a while to make: once is enough.
        if (inner == &many && (preamble != 0 || before != 4100)) continue;
        const std::string after = *inner + "\r\n\r\nText\r\n--b--\r\n";
        // GMime may not see the encoding that hides the attached message...
        check(start + lines + "Content-Transfer-Encoding: base64\r\n"
                              "Content-Type: message/rfc822\r\n\r\n" + after);
        check(start + "Content-Type: message/rfc822\r\n" + lines +
              "Content-Transfer-Encoding: base64\r\n\r\n" + after);
        // ...or the type that makes it one, in a digest or out of it.
        check(start + lines + "Content-Type: text/plain\r\n\r\n" + after);
        check(head.substr(0, head.find("mixed")) + "digest; boundary=b\r\n\r\n--b\r\n" + lines +
              "Content-Type: text/plain\r\n\r\n" + after);
        // A boundary line after such lines.
        check(start + lines + "--b\r\nContent-Type: message/rfc822\r\n\r\n" + after);
      }
      // Taken for a message, read by GMime as text: the line after the cut one stays.
      const std::string message = start + lines + "Content-Type: message/rfc822\r\n\r\n" +
                                  text_line + "\r\nEfter raden.\r\n--b--\r\n";
      check(message);
      const auto bounded = bound_email_headers(message);
      ASSERT_TRUE(bounded.has_value());
      EXPECT_NE(bounded->find("\r\nEfter raden.\r\n--b--\r\n"), std::string::npos);
    }
  }
  for (const std::string* inner : {&subject, &to, &many}) {
    const std::string after = *inner + "\r\n\r\nText\r\n";
    // GMime takes no notice of a CR, or of what follows a NUL, inside the boundary.
    check("From: a@x.se\r\nContent-Type: multipart/mixed; boundary=\"out\rer\"\r\n\r\n"
          "--outer\r\nContent-Type: message/rfc822\r\n\r\n" + after + "--outer--\r\n");
    check("From: a@x.se\r\nContent-Type: multipart/mixed; boundary=\"in" + std::string(1, '\0') +
          "x\"\r\n\r\n--in\r\nContent-Type: message/rfc822\r\n\r\n" + after + "--in--\r\n");
    // An open boundary where GMime checks a long line a piece at a time.
    for (const std::size_t offset : {4004u, 8100u}) {
      check(head + "--b\r\nContent-Type: text/plain\r\n\r\n" + std::string(offset, 'x') +
            "--b\r\n" + after + "--b--\r\n");
    }
  }
  EXPECT_GT(misread, 20);
}

// Where the walk is unsure how GMime reads a message, the bound cuts a block only where
// some reading takes it for headers: after a line that can match a boundary some reading
// opened, or where a part may be an attached message. A ruler of dashes matches no
// boundary, and a part whose Content-Types name neither a multipart nor a message holds
// no headers, whichever way GMime reads the lines above it.
TEST(BoundEmailHeaders, AnUnsureWalkCutsOnlyBlocksSomeReadingTakesForHeaders) {
  std::string long_line = "Text:";
  while (long_line.size() < MAX_EMAIL_HEADER_BYTES + 10'000) long_line += " 09:07 klart;";
  const std::string ruler(3000, '-');
  // Lines without a field name before a header leave the walk unsure of the block.
  const std::string unsure = "X-Mailer PHP/7.4\r\nMIME-Version: 1.0\r\n";
  const auto multipart = [&](std::string_view subtype, std::string_view top,
                             std::string_view part) {
    return "From: a@x.se\r\n" + std::string(top) + "Content-Type: multipart/" +
           std::string(subtype) + "; boundary=\"----=_P1\"\r\n\r\n------=_P1\r\n" +
           std::string(part) + "\r\n------=_P1--\r\n";
  };
  struct Case {
    const char* name;
    std::string message;
    bool certain;
    bool cut;
  };
  const Case cases[] = {
      {"a ruler of dashes in a text part",
       multipart("mixed", "", "Content-Type: text/plain\r\n\r\n" + ruler + "\r\n" + long_line),
       true, false},
      {"the same under an unsure message header block",
       multipart("mixed", unsure, "Content-Type: text/plain\r\n\r\n" + ruler + "\r\n" + long_line),
       false, false},
      {"a single text part under an unsure header block",
       "From: a@x.se\r\n" + unsure + "Content-Type: text/plain\r\n\r\n" + ruler + "\r\n" +
           long_line,
       false, false},
      {"a part whose type lines without a field name may hide, not in a digest",
       multipart("mixed", "", "wwwwwww wwwwwww\r\nContent-Type: text/plain\r\n\r\n" + long_line),
       false, false},
      {"the same in a digest, where a part without a type is a message",
       multipart("digest", "", "wwwwwww wwwwwww\r\nContent-Type: text/plain\r\n\r\n" + long_line),
       false, true},
      {"a part that may be an attached message",
       multipart("mixed", unsure, "Content-Type: message/rfc822\r\n\r\n" + long_line), false, true},
      {"an open boundary followed by blanks past GMime's buffer",
       multipart("mixed", "",
                 "Content-Type: text/plain\r\n\r\nx\r\n------=_P1" + std::string(5000, ' ') +
                     "\r\n" + long_line),
       false, true},
      {"an open boundary far inside a long line",
       multipart("mixed", "",
                 "Content-Type: text/plain\r\n\r\n" + std::string(5000, 'x') + "------=_P1\r\n" +
                     long_line),
       false, true},
      {"an attached message's own body in a digest, its headers unsure",
       multipart("digest", "",
                 "Content-Type: message/rfc822\r\n\r\nFrom: b@x.se\r\n" + unsure +
                     "Content-Type: text/html\r\n\r\n" + long_line),
       false, false},
      {"the same in an untyped digest part",
       multipart("digest", "", "\r\nFrom: b@x.se\r\n" + unsure + "\r\n" + long_line), false,
       false},
      {"a quoted boundary that never closes, which no line of dashes here is",
       "From: a@x.se\r\n" + unsure + "Content-Type: multipart/mixed; boundary=\"----=_P1\r\n\r\n" +
           long_line + "\r\n------=_P1\r\nContent-Type: message/rfc822\r\n\r\n" + long_line +
           "\r\n------=_P1--\r\n",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(email_header_fields(c.message).certain, c.certain);
    const auto bounded = bound_email_headers(c.message);
    EXPECT_EQ(bounded.has_value(), c.cut);
    // Where it cuts, the lines after the cut one stay.
    if (bounded) {
      EXPECT_TRUE(bounded->ends_with("\r\n------=_P1--\r\n"));
    }
    expect_gmime_reads_within_bounds(c.message, c.name);
  }
}

// Behind part headers that open or close oddly, GMime parses an attached message's
// headers: after lines that begin with a blank or a tab right under the boundary line
// (GMime may lose the part's base64 behind them), and after a digest part's second
// Content-Type, the one GMime reads, where it cannot read it. Each attached message's
// Subject is past the bound as GMime reads the message, and within it once bounded.
TEST(BoundEmailHeaders, AttachedMessagesBehindOddPartHeadersAreBounded) {
  constexpr std::size_t WORDS = 100'000;
  struct Case {
    std::string name;
    Bytes message;
  };
  std::vector<Case> cases = {
      {"message ids on lines led by blanks before a base64 attached message",
       testing::email_of_ids_before_encoding(WORDS, ' ')},
      {"the same led by tabs", testing::email_of_ids_before_encoding(WORDS, '\t')},
  };
  for (const std::string_view second : {"text", "", "garbage here", "/", "message"}) {
    cases.push_back({"a digest part of text/plain, then of \"" + std::string(second) + "\"",
                     testing::email_of_second_type_in_digest(WORDS, second)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message(c.message.begin(), c.message.end());
    EXPECT_FALSE(within_bounds(gmime_fields(message)));
    EXPECT_TRUE(bound_email_headers(message).has_value());
    expect_gmime_reads_within_bounds(message, c.name);
  }
}

// A Content-Type past the bound keeps its media type and its boundary, wherever the
// boundary stood among its parameters: the parts are still found.
TEST(BoundEmailHeaders, ACutContentTypeKeepsItsBoundary) {
  std::string params;
  for (int i = 0; params.size() < MAX_EMAIL_HEADER_BYTES + 10'000; ++i) {
    params += ";\r\n p" + std::to_string(i) + "=\"v " + std::to_string(i) + "\"";
  }
  const std::string part = "\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nBrödtext.\r\n--b--\r\n";
  for (const std::string boundary :
       {"boundary=b", "boundary=\"b\"", "BOUNDARY = \"b\"", "boundary*0=\"\"; boundary*1=b"}) {
    SCOPED_TRACE(boundary);
    for (const bool first : {true, false}) {
      const std::string type = first ? "multipart/mixed; " + boundary + params
                                     : "multipart/mixed" + params + "; " + boundary;
      const std::string message = "From: a@x.se\r\nContent-Type: " + type + part;
      const auto bounded = bound_email_headers(message);
      ASSERT_TRUE(bounded.has_value());
      const Fields fields = gmime_fields(*bounded);
      ASSERT_EQ(fields.size(), 3u);
      EXPECT_TRUE(fields[1].second.starts_with(" multipart/mixed")) << fields[1].second.substr(0, 80);
      EXPECT_LE(fields[1].second.size(), MAX_EMAIL_HEADER_BYTES);
      EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"Content-Type", " text/plain\r\n"}));
    }
  }
}

// Only headers GMime parses are bounded: the content of every message/* part that GMime
// reads as content is left whole, however long its lines.
TEST(BoundEmailHeaders, CutsLongHeadersOfEveryHeaderBlockAndNothingElse) {
  // A header of words of eight bytes, well past the bound, on one line or folded.
  const auto long_header = [](std::string_view name, std::string_view word, bool folded) {
    std::string header(name);
    while (header.size() < MAX_EMAIL_HEADER_BYTES + 1000) {
      header += folded ? "\r\n " : " ";
      header += word;
    }
    return header;
  };
  const std::string subject = long_header("Subject: Lång", "abcdefg", false);
  const std::string to = long_header("To: a@x.se", "b@x.se,", true);
  const std::string text_line = long_header("Text:", "abcdefg", false);
  const auto attached = [](std::string_view type, std::string_view encoding) {
    return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: " +
           std::string(type) + "\r\nContent-Transfer-Encoding: " + std::string(encoding) +
           "\r\n\r\nFrom: a@x.se\r\n";
  };
  struct Case {
    const char* name;
    std::string before;
    std::string header;  // the long header, or line
    std::string after;
    bool cut;
  };
  const Case cases[] = {
      {"the message's", "From: a@x.se\r\n", subject, "\r\nTo: b@x.se\r\n\r\nText\r\n", true},
      {"folded, cut at a fold", "Subject: S\r\n", to, "\r\n\r\nText\r\n", true},
      {"a part's", "Content-Type: multipart/mixed; boundary=b\r\n\r\nInledning\r\n--b  \r\n",
       subject, "\r\n\r\nText\r\n--b--\r\n", true},
      {"an attached message's", attached("message/rfc822", "7bit"), subject,
       "\r\n\r\nText\r\n--b--\r\n", true},
      {"an attached message/global's in 8bit", attached("message/global", "8bit"), subject,
       "\r\n\r\nText\r\n--b--\r\n", true},
      {"an untyped digest part's message",
       "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\n", subject,
       "\r\n\r\nText\r\n--d--\r\n", true},
      {"a line of a body", "Subject: S\r\n\r\n", text_line, "\r\n", false},
      {"a line after an undeclared boundary", "Subject: S\r\n\r\n--b\r\n", text_line, "\r\n",
       false},
      {"a line after the end boundary",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n", text_line,
       "\r\n", false},
      {"a line of an attached message's body",
       "Content-Type: message/rfc822\r\n\r\nSubject: S\r\n\r\n", text_line, "\r\n", false},
      {"a base64 message/rfc822", attached("message/rfc822", "base64"), text_line,
       "\r\n\r\nText\r\n--b--\r\n", false},
      {"a quoted-printable message/global", attached("message/global", "quoted-printable"),
       text_line, "\r\n\r\nText\r\n--b--\r\n", false},
      {"a delivery status", attached("message/delivery-status", "7bit"), text_line,
       "\r\n\r\nText\r\n--b--\r\n", false},
      {"a feedback report", attached("message/feedback-report", "7bit"), text_line,
       "\r\n\r\nText\r\n--b--\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bounded = bound_email_headers(c.before + c.header + c.after);
    if (!c.cut) {
      EXPECT_EQ(bounded, std::nullopt);
      continue;
    }
    ASSERT_TRUE(bounded.has_value());
    ASSERT_TRUE(bounded->starts_with(c.before) && bounded->ends_with(c.after));
    const std::string_view kept = std::string_view(*bounded).substr(
        c.before.size(), bounded->size() - c.before.size() - c.after.size());
    EXPECT_TRUE(c.header.starts_with(kept));
    EXPECT_LE(kept.size(), MAX_EMAIL_HEADER_BYTES);
    EXPECT_GT(kept.size(), MAX_EMAIL_HEADER_BYTES - 16);
    EXPECT_TRUE(kept.ends_with(c.header == to ? "b@x.se" : "abcdefg"));
  }
}

// Past the total, headers are left out whole (folds and line break with them); the
// headers that make the parts still fit in their reserve, and no content goes.
TEST(BoundEmailHeaders, HeadersPastTheTotalAreLeftOutAndTheContentKept) {
  const std::string big = "X-A: " + std::string(200'000, 'a') + "\r\n";
  std::string headers = "Subject: S\r\n";
  while (headers.size() + big.size() < MAX_EMAIL_HEADER_TEXT) headers += big;
  const std::string folded = "X-Folded: a\r\n b\r\n";
  const std::string parts =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + big +
      "Content-Type: text/plain\r\n\r\nText\r\n--b--\r\n";
  const std::string message = headers + big + folded + parts;
  const auto bounded = bound_email_headers(message);
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(*bounded, headers + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                "Content-Type: text/plain\r\n\r\nText\r\n--b--\r\n");
  // The part's headers are still found where GMime finds them.
  EXPECT_EQ(scanned_fields(*bounded), gmime_fields(*bounded));
}

TEST(BoundEmailHeaders, NextDashLine) {
  const std::string_view text = "--a\nx--b\n-c\n--d -- e\n\n--";
  EXPECT_EQ(next_dash_line(text, 0), 0u);
  EXPECT_EQ(next_dash_line(text, 1), 12u);  // not "x--b" nor "-c"
  EXPECT_EQ(next_dash_line(text, 13), 22u);  // not "-- e" inside the line
  EXPECT_EQ(next_dash_line(text, 23), std::string_view::npos);
  EXPECT_EQ(next_dash_line("", 0), std::string_view::npos);
}

}  // namespace
}  // namespace tavro
