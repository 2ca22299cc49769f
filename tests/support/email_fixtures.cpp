/*
 * Builds test e-mail messages as strings from small generators. Prose, binary bytes and the base64
 * and quoted-printable encoders feed the part builders (headers, plain_part, html_part, file_part,
 * forwarded, report), and multipart wraps their output in boundary lines. A Shape carries body
 * size, attachment size and line ending through every builder, so the same builders yield the same
 * shapes at other sizes or with bare LF endings. shapes turns one Shape into the full named list,
 * which ordinary_emails and ordinary_mailbox call with varying Shapes. faulty_header_emails,
 * newsletter_email and bound_shaped_emails assemble their edge cases directly from the same
 * pieces, sharing nothing between calls but constant tables.
 */
#include "tests/support/email_fixtures.hpp"

#include <string_view>

namespace tavro::testing {
namespace {

// Base64 in lines of 76, as mail programs write it.
std::string base64_lines(std::string_view data, std::string_view eol) {
  // Each group of three input bytes is packed into a 24-bit value and split into four 6-bit
  // indices. Bytes past the end read as 0, and the output characters they would fill become '='.
  // For example, "M" (0x4D) gives 0x4D0000, indices 19 and 16, so "TQ==".
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::string line;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const auto byte = [&](std::size_t k) {
      return k < data.size() ? static_cast<unsigned char>(data[k]) : 0u;
    };
    const unsigned value = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    line += ALPHABET[(value >> 18) & 63];
    line += ALPHABET[(value >> 12) & 63];
    line += i + 1 < data.size() ? ALPHABET[(value >> 6) & 63] : '=';
    line += i + 2 < data.size() ? ALPHABET[value & 63] : '=';
    // Every group adds exactly four characters and 76 is a multiple of 4, so the size lands on 76
    // exactly. A last partial line is flushed after the loop, and empty data gives an empty
    // string.
    if (line.size() == 76) {
      out += line;
      out += eol;
      line.clear();
    }
  }
  if (!line.empty()) {
    out += line;
    out += eol;
  }
  return out;
}

// Swedish running text of about `bytes` bytes, in paragraphs.
std::string prose(std::size_t bytes, std::string_view eol) {
  // Sentences are used in turn, and every third one (i = 2, 5, 8, ...) is followed by two line
  // endings, leaving a blank line between paragraphs. The loop stops only once the size reaches
  // `bytes`, so the text overshoots by up to one sentence, and `bytes` 0 gives an empty string.
  static constexpr std::string_view SENTENCES[] = {
      "Hej! Här kommer underlagen inför mötet på fredag.",
      "Vi ses i det stora rummet klockan nio, ta gärna med dator.",
      "Budgeten för nästa år är inte klar, men utkastet ligger bifogat.",
      "Säg till om något saknas eller om tiden inte passar.",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += SENTENCES[i % 4];
    out += i % 3 == 2 ? std::string(eol) + std::string(eol) : std::string(eol);
  }
  return out;
}

// Bytes that look like a file: every value, repeated.
std::string binary(std::size_t bytes) {
  std::string out(bytes, '\0');
  // Each byte is (i * 131 + i / 7) mod 256. At i = 7, for example, 917 + 1 = 918, whose low byte
  // is 150.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return out;
}

// Quoted-printable of UTF-8 text: =XX for every byte past ASCII, lines ending in soft
// breaks.
std::string quoted_printable(std::string_view text, std::string_view eol) {
  // A '\n' becomes `eol` and restarts the column, and a '\r' is dropped so CRLF input is not
  // doubled. Bytes of 128 and up, and '=' itself, become '=' plus the high and low nibble in hex,
  // so UTF-8 "ö" (C3 B6) becomes "=C3=B6".
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  std::size_t column = 0;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    std::string piece;
    if (c == '\n') {
      out += eol;
      column = 0;
      continue;
    }
    if (c == '\r') continue;
    if (u >= 128 || c == '=') {
      piece = {'=', HEX[u >> 4], HEX[u & 15]};
    } else {
      piece = std::string(1, c);
    }
    // A piece that would take the line past 73 characters is moved to a new line after a soft
    // break "=", so a line holds at most 74 characters and an escape is never split.
    if (column + piece.size() > 73) {
      out += "=";
      out += eol;
      column = 0;
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

// The defaults give a 600-byte body, a 3000-byte attachment and CRLF endings; callers override
// single fields with designated initializers.
struct Shape {
  std::size_t body = 600;        // bytes of text
  std::size_t attachment = 3000;  // bytes of an attached file
  std::string eol = "\r\n";
};

// The Message-ID is made from the subject's first 8 bytes, so subjects sharing those bytes share
// an ID. No blank line ends the block, so the part that follows supplies the message's
// Content-Type and the blank line itself.
std::string headers(std::string_view subject, const Shape& s) {
  const std::string& e = s.eol;
  return "From: Eva Ek <eva@example.se>" + e + "To: Per Holm <per@example.se>, lo@example.se" + e +
         "Subject: " + std::string(subject) + e + "Date: Tue, 5 Mar 2024 09:07:00 +0100" + e +
         "Message-ID: <" + std::string(subject.substr(0, 8)) + ".1@example.se>" + e +
         "MIME-Version: 1.0" + e;
}

// The doubled `eol` is the blank line that separates the part's headers from its body.
std::string plain_part(const Shape& s) {
  return "Content-Type: text/plain; charset=utf-8" + s.eol +
         "Content-Transfer-Encoding: 8bit" + s.eol + s.eol + prose(s.body, s.eol);
}

// The prose is made with "\n" endings, so quoted_printable turns each into `s.eol` and escapes the
// "ö" of the wrapper as well.
std::string html_part(const Shape& s) {
  return "Content-Type: text/html; charset=utf-8" + s.eol +
         "Content-Transfer-Encoding: quoted-printable" + s.eol + s.eol +
         quoted_printable("<html><body><h2>Möte</h2><p>" + prose(s.body, "\n") +
                              "</p></body></html>\n",
                          s.eol);
}

std::string file_part(std::string_view type, std::string_view name, std::size_t bytes,
                      const Shape& s) {
  const std::string& e = s.eol;
  // The filename parameter sits on a folded continuation line that starts with a tab.
  return "Content-Type: " + std::string(type) + "; name=\"" + std::string(name) + "\"" + e +
         "Content-Disposition: attachment;" + e + "\tfilename=\"" + std::string(name) + "\"" + e +
         "Content-Transfer-Encoding: base64" + e + e + base64_lines(binary(bytes), e);
}

std::string multipart(std::string_view subtype, std::string_view boundary,
                      const std::vector<std::string>& parts, const Shape& s,
                      std::string_view extra = "") {
  const std::string& e = s.eol;
  // The result starts with the multipart's own Content-Type line, so it can end a message's
  // headers or be a part of an outer multipart. `extra` lands in that header after the boundary
  // parameter.
  std::string out = "Content-Type: multipart/" + std::string(subtype) + "; boundary=\"" +
                    std::string(boundary) + "\"" + std::string(extra) + e + e +
                    "This is a multi-part message in MIME format." + e;
  // Each part is preceded by `eol`, the delimiter and `eol`. Because parts end in a line ending,
  // the line break before each delimiter belongs to the delimiter, and the part keeps its own.
  for (const std::string& part : parts) out += e + "--" + std::string(boundary) + e + part;
  out += e + "--" + std::string(boundary) + "--" + e;
  return out;
}

// A forwarded message as a part: message/`subtype` in `encoding`.
std::string forwarded(std::string_view subtype, std::string_view encoding, const Shape& s) {
  const std::string& e = s.eol;
  std::string inner = "From: Kim <kim@example.se>" + e + "Subject: Det ursprungliga" + e +
                      "Date: Mon, 4 Mar 2024 16:00:00 +0100" + e +
                      multipart("mixed", "inner-boundary-1",
                                {plain_part(s), file_part("application/pdf", "avtal.pdf",
                                                          s.attachment, s)},
                                s);
  // Only base64 and quoted-printable change the body. For 7bit, 8bit and binary the header names
  // the encoding while the text stays as it is.
  std::string body = inner;
  if (encoding == "base64") body = base64_lines(inner, e);
  if (encoding == "quoted-printable") body = quoted_printable(inner, e);
  return "Content-Type: message/" + std::string(subtype) + "; name=\"vidare.eml\"" + e +
         "Content-Disposition: attachment; filename=\"vidare.eml\"" + e +
         "Content-Transfer-Encoding: " + std::string(encoding) + e + e + body;
}

std::string report(std::string_view type, std::string_view field_block, bool returned,
                   const Shape& s) {
  const std::string& e = s.eol;
  // The human-readable text part comes first and the machine-readable message/`type` part carries
  // `field_block`. When `returned` is true, a third part holds a copy of an original message; the
  // report-type parameter travels through `extra`.
  std::vector<std::string> parts = {
      "Content-Type: text/plain; charset=us-ascii" + s.eol + s.eol +
          "This is an automatically generated report." + e,
      "Content-Type: message/" + std::string(type) + e + e + std::string(field_block)};
  if (returned) {
    parts.push_back("Content-Type: message/rfc822" + e + e + headers("Ursprungligt", s) +
                    plain_part(s));
  }
  return multipart("report", "report-b", parts, s,
                   "; report-type=" + std::string(type));
}

// It yields 31 messages: 9 single and multipart shapes, 12 forwarded messages and 10 further
// shapes.
std::vector<NamedEmail> shapes(const Shape& s) {
  const std::string& e = s.eol;
  std::vector<NamedEmail> out;
  const auto add = [&](std::string name, std::string kind, std::string text) {
    out.push_back({std::move(name), std::move(kind), std::move(text)});
  };
  add("plain 8bit", "single-part", headers("Vanlig text", s) + plain_part(s));
  add("plain quoted-printable latin-1", "single-part",
      headers("Latin", s) + "Content-Type: text/plain; charset=iso-8859-1" + e +
          "Content-Transfer-Encoding: quoted-printable" + e + e +
          "R=E4ksm=F6rg=E5s och kaffe." + e + prose(s.body, e));
  add("plain base64", "single-part",
      headers("Base64", s) + "Content-Type: text/plain; charset=utf-8" + e +
          "Content-Transfer-Encoding: base64" + e + e + base64_lines(prose(s.body, e), e));
  add("html only", "single-part", headers("Html", s) + html_part(s));
  // The message has no MIME headers at all and ends with a "-- " signature separator line.
  add("no MIME headers", "single-part",
      "From: a@example.se" + e + "Subject: Gammal" + e + e + prose(s.body, e) + "-- " + e +
          "Eva" + e);
  // The mbox separator precedes the headers and has no colon.
  add("mbox From line", "single-part",
      "From eva@example.se Tue Mar  5 09:07:00 2024" + e + headers("Mbox", s) + plain_part(s));
  add("alternative", "multipart",
      headers("Alternativ", s) + multipart("alternative", "alt-1", {plain_part(s), html_part(s)}, s));
  add("mixed with attachments", "multipart",
      headers("Bilagor", s) +
          multipart("mixed", "----=_Part_4711_1234.5678",
                    {plain_part(s), file_part("application/pdf", "avtal.pdf", s.attachment, s),
                     file_part("image/jpeg", "bild.jpg", s.attachment / 2, s)},
                    s));
  add("nested alternative and related", "multipart",
      headers("Nästlat", s) +
          multipart(
              "mixed", "outer",
              {multipart("alternative", "middle",
                         {plain_part(s),
                          multipart("related", "inner",
                                    {html_part(s), "Content-ID: <bild@x>" + e +
                                                       file_part("image/png", "logo.png",
                                                                 s.attachment / 3, s)},
                                    s)},
                         s),
               file_part("application/zip", "arkiv.zip", s.attachment, s)},
              s));
  // The combinations are three subtypes by five encodings; message/news appears only in 7bit and
  // base64, so 12 messages are made.
  for (const std::string_view subtype : {"rfc822", "global", "news"}) {
    for (const std::string_view encoding : {"7bit", "8bit", "binary", "base64",
                                            "quoted-printable"}) {
      if (subtype == "news" && encoding != "7bit" && encoding != "base64") continue;
      add("forwarded message/" + std::string(subtype) + " in " + std::string(encoding),
          "multipart",
          headers("Vidarebefordrat", s) +
              multipart("mixed", "fwd-1", {plain_part(s), forwarded(subtype, encoding, s),
                                           file_part("text/csv", "lista.csv", 800, s)},
                        s));
    }
  }
  // The first two parts start straight with a blank line, so they have no headers and rely on a
  // digest part's default type, message/rfc822. The third part names its type.
  add("forwarded without a type in a digest", "multipart",
      headers("Sammandrag", s) +
          multipart("digest", "digest-1",
                    {e + headers("Första", s) + plain_part(s),
                     e + headers("Andra", s) + plain_part(s),
                     "Content-Type: text/plain" + e + e + "Ett typat stycke." + e},
                    s));
  add("delivery report", "multipart",
      headers("Undeliverable", s) +
          report("delivery-status",
                 "Reporting-MTA: dns; mx.example.se" + e + e + "Final-Recipient: rfc822; x@y.se" +
                     e + "Action: failed" + e + "Status: 5.1.1" + e,
                 true, s));
  add("read receipt", "multipart",
      headers("Läst", s) + report("disposition-notification",
                                  "Reporting-UA: example; Mail" + e +
                                      "Final-Recipient: rfc822; eva@example.se" + e +
                                      "Disposition: manual-action/MDN-sent-manually; displayed" + e,
                                  false, s));
  add("feedback report", "multipart",
      headers("Abuse", s) +
          report("feedback-report",
                 "Feedback-Type: abuse" + e + "User-Agent: Example/1.0" + e + "Version: 1" + e,
                 true, s));
  add("message/partial and external-body", "multipart",
      headers("Delar", s) +
          multipart("mixed", "ext",
                    {plain_part(s),
                     "Content-Type: message/partial; id=\"abc@x\"; number=1; total=2" + e + e +
                         "Subject: Del ett" + e + e + "Första halvan." + e,
                     "Content-Type: message/external-body; access-type=URL;" + e +
                         " URL=\"https://example.se/fil.pdf\"" + e + e +
                         "Content-Type: application/pdf" + e + e},
                    s));
  add("signed", "multipart",
      headers("Signerat", s) +
          multipart("signed", "sig-1",
                    {plain_part(s), "Content-Type: application/pgp-signature; name=signature.asc" +
                                        e + e + "-----BEGIN PGP SIGNATURE-----" + e +
                                        "iQEzBAEBCAAdFiEE" + e + "-----END PGP SIGNATURE-----" + e},
                    s, "; micalg=pgp-sha256; protocol=\"application/pgp-signature\""));
  // The header name is in upper case and the subtype in mixed case, with comments in parentheses
  // and parameters folded with a tab and a space. The first part has no headers, the second
  // delimiter carries trailing spaces, and a preamble and an epilogue surround the parts.
  add("boundary with comments, folds, case and spaces", "multipart",
      headers("Udda", s) + "CONTENT-TYPE: Multipart/Mixed (blandat);" + e +
          "\tcharset=us-ascii;" + e + " Boundary=\"simple boundary\" (rfc 2046)" + e + e +
          "Ingress." + e + "--simple boundary" + e + e + "Implicit text/plain." + e +
          "--simple boundary  " + e + plain_part(s) + e + "--simple boundary--" + e +
          "Epilog." + e);
  // The boundary is unquoted, and the attachment's name uses the RFC 2231 extended form with a
  // charset and percent escapes.
  add("unquoted boundary and name in RFC 2231", "multipart",
      headers("Namn", s) + "Content-Type: multipart/mixed; boundary=abc123" + e + e +
          "--abc123" + e + plain_part(s) + e + "--abc123" + e +
          "Content-Type: application/pdf; name*=utf-8''r%C3%A4kning.pdf" + e +
          "Content-Transfer-Encoding: base64" + e + e + base64_lines(binary(s.attachment), e) +
          "--abc123--" + e);
  // The two boundary pieces join to "abcd", which is what the delimiter lines use.
  add("boundary in RFC 2231 pieces", "multipart",
      headers("Bitar", s) + "Content-Type: multipart/mixed; boundary*0=\"ab\"; boundary*1=cd" +
          e + e + "--abcd" + e + plain_part(s) + e + "--abcd--" + e);
  // A long Received header folded over two space-led lines is followed by many X- headers. The
  // body has three nested multiparts, with a type parameter on the related one and an inline image
  // found by its Content-ID, and three attachments.
  add("groupware export", "groupware",
      "Received: from EX01.corp.example.se (10.0.0.1) by EX02.corp.example.se" + e +
          " (10.0.0.2) with Microsoft SMTP Server id 15.1.2507.6; Tue, 5 Mar 2024" + e +
          " 09:07:01 +0100" + e + headers("Protokoll från styrelsemötet", s) +
          "Thread-Topic: Protokoll" + e + "Thread-Index: AdpuxL1N3Q0y4bS9Tn6Vh4Hc2b4A6g==" + e +
          "Accept-Language: sv-SE, en-US" + e + "Content-Language: sv-SE" + e +
          "X-MS-Has-Attach: yes" + e + "X-MS-TNEF-Correlator: " + e +
          "X-MS-Exchange-Organization-SCL: -1" + e +
          "X-MS-Exchange-Organization-AuthAs: Internal" + e +
          "X-MS-Exchange-Organization-AuthMechanism: 04" + e +
          "X-Originating-IP: [10.0.0.9]" + e +
          multipart("mixed", "_004_EX01corpexamplese_",
                    {multipart("related", "_003_EX01corpexamplese_",
                               {multipart("alternative", "_000_EX01corpexamplese_",
                                          {plain_part(s), html_part(s)}, s),
                                "Content-ID: <image001.png@01DA6E>" + e +
                                    file_part("image/png", "image001.png", s.attachment / 4, s)},
                               s, "; type=\"multipart/alternative\""),
                     file_part("application/vnd.openxmlformats-officedocument."
                               "wordprocessingml.document",
                               "Protokoll.docx", s.attachment, s),
                     file_part("application/ms-tnef", "winmail.dat", s.attachment / 2, s)},
                    s));
  return out;
}

// A minified newsletter table of about `bytes` on one line, styles with colons in every
// cell; its last row reads "Sista raden".
std::string html_table_line(std::size_t bytes) {
  // Reserving ahead keeps the line from reallocating as it grows. Rows are added until the size
  // reaches `bytes`, so it overshoots by at most one row; row 150, for instance, shows 1050 % 1000
  // = 50 kr.
  std::string line = "<html><body><table style=\"width:100%;border:0\">";
  line.reserve(bytes + 128);
  for (std::size_t row = 1; line.size() < bytes; ++row) {
    line += "<tr><td style=\"color:#333;padding:4px 8px\">Rad " + std::to_string(row) +
            "</td><td style=\"text-align:right\">" + std::to_string(row * 7 % 1000) +
            " kr</td></tr>";
  }
  return line + "<tr><td>Sista raden</td><td>0 kr</td></tr></table></body></html>";
}

// A log written as one line of about `bytes`, colons in every entry; it ends in "slut".
std::string log_line(std::size_t bytes) {
  // Entries carry no line break, so however many are added the result stays one line; it can only
  // end in "slut".
  std::string line;
  line.reserve(bytes + 64);
  for (std::size_t entry = 1; line.size() < bytes; ++entry) {
    line += "2024-03-05 09:07:00 INFO worker: jobb " + std::to_string(entry) + " klart; ";
  }
  return line + "slut";
}

}  // namespace

// Each message puts its fault between the shared From line and the shared rest. The HTML part's
// Content-Type and blank line follow directly as message headers, so each is a single-part
// message.
std::vector<NamedEmail> faulty_header_emails(std::size_t line_bytes) {
  const Shape s;
  const std::string& e = s.eol;
  const std::string html = "Content-Type: text/html; charset=utf-8" + e +
                           "Content-Transfer-Encoding: 8bit" + e + e + html_table_line(line_bytes) +
                           e;
  const std::string from = "From: Nyhetsbrev <info@example.se>" + e;
  const std::string rest = "Subject: Veckans erbjudanden" + e +
                           "Date: Tue, 5 Mar 2024 09:07:00 +0100" + e + "MIME-Version: 1.0" + e;
  std::vector<NamedEmail> out;
  out.push_back({"a header line without a colon", "single-part",
                 from + "To: per@example.se" + e + "X-Mailer PHP/7.4" + e + rest + html});
  // The continuation line has no leading blank, so it reads as a header line without a colon.
  out.push_back(
      {"a To list continued without its leading blank", "single-part",
       from + "To: per@example.se," + e + "lo@example.se, kim@example.se" + e + rest + html});
  out.push_back({"an mbox >From line among the headers", "single-part",
                 from + ">From info@example.se" + e + "To: per@example.se" + e + rest + html});
  // Without a Content-Type the long log line is the whole body.
  out.push_back({"no MIME headers, a header line without a colon, a long log line", "single-part",
                 "From: cron@example.se" + e + "X-Mailer PHP/7.4" + e + "Subject: Logg" + e + e +
                     log_line(line_bytes) + e});
  // The dash ruler starts with the same six dashes as the delimiter "------=_Part_0_1702" but goes
  // on with dashes where the delimiter has '='.
  out.push_back({"a ruler of dashes in a multipart's text part", "multipart",
                 headers("Loggen", s) +
                     multipart("mixed", "----=_Part_0_1702",
                               {"Content-Type: text/plain; charset=utf-8" + e + e + "Loggen:" + e +
                                    std::string(3000, '-') + e + log_line(line_bytes) + e,
                                file_part("text/csv", "logg.csv", 800, s)},
                               s)});
  return out;
}

NamedEmail newsletter_email(std::size_t line_bytes, bool dashes) {
  const Shape s;
  const std::string& e = s.eol;
  // With "--", the line is full of CSS custom properties and "<!-- ... -->" comments. With "__",
  // the twin has the same length and layout but no "--" at all.
  const std::string d = dashes ? "--" : "__";
  std::string line = "<!DOCTYPE html><html><head><style>:root{" + d + "brand:#0a5;" + d +
                     "accent:#f80;" + d + "pad:8px}</style><!" + d +
                     "[if mso]><style>td{font-family:Arial}</style><![endif]" + d +
                     "></head><body><table role=\"presentation\" style=\"width:100%\">";
  line.reserve(line_bytes + 256);
  for (std::size_t row = 1; line.size() < line_bytes; ++row) {
    line += "<tr><td style=\"color:var(" + d + "brand);padding:var(" + d + "pad)\">Erbjudande " +
            std::to_string(row) + "</td><td style=\"background:var(" + d + "accent)\">" +
            std::to_string(row * 13 % 500) + " kr</td></tr><!" + d + " mso " + std::to_string(row) +
            " " + d + ">";
  }
  line += "</table></body></html>";
  // The name uses whole kilobytes, so `line_bytes` 200000 gives "200 KB HTML line".
  const std::string name = std::to_string(line_bytes / 1000) + " KB HTML line";
  return {dashes ? "newsletter, a " + name + " full of \"--\""
                 : "the same newsletter with \"__\" in their place",
          "newsletter",
          headers("Veckans nyhetsbrev", s) +
              multipart("alternative", "----=_Part_4711_1702.1",
                        {"Content-Type: text/plain; charset=utf-8" + e + e +
                             "Visa nyhetsbrevet i din webbläsare: https://example.se/brev/12" + e,
                         "Content-Type: text/html; charset=utf-8" + e +
                             "Content-Transfer-Encoding: 8bit" + e + e + line + e},
                        s)};
}

// All CRLF shapes are kept, plus LF copies of only the groupware export, the message named
// "alternative" and the base64 rfc822 forward. The ", LF" suffix keeps names distinct, giving 34
// messages.
std::vector<NamedEmail> ordinary_emails() {
  std::vector<NamedEmail> out = shapes({});
  for (NamedEmail& email : shapes({.eol = "\n"})) {
    if (email.kind == "groupware" || email.name.starts_with("alternative") ||
        email.name.starts_with("forwarded message/rfc822 in base64")) {
      email.name += ", LF";
      out.push_back(std::move(email));
    }
  }
  return out;
}

std::vector<NamedEmail> ordinary_mailbox(std::size_t count) {
  std::vector<NamedEmail> out;
  static constexpr std::size_t BODIES[] = {300, 1'500, 6'000, 20'000};
  static constexpr std::size_t FILES[] = {2'000, 30'000, 150'000};
  // Body sizes cycle by 4, attachments by 3 and LF endings fall on every fifth round, so sizes and
  // endings combine differently from round to round. Round 4, for example, has 300-byte bodies, 30
  // 000-byte files and LF. The last round is cut at `count`, and 0 gives an empty list.
  for (std::size_t round = 0; out.size() < count; ++round) {
    const Shape shape{.body = BODIES[round % 4], .attachment = FILES[round % 3],
                      .eol = round % 5 == 4 ? "\n" : "\r\n"};
    for (NamedEmail& email : shapes(shape)) {
      if (out.size() == count) break;
      out.push_back(std::move(email));
    }
  }
  return out;
}

std::vector<NamedEmail> bound_shaped_emails() {
  const Shape s;
  const std::string& e = s.eol;
  std::vector<NamedEmail> out;
  // A forwarded message of some 6 MB: 80 000 base64 lines.
  Shape big = s;
  big.attachment = 4'500'000;
  for (const std::string_view subtype : {"rfc822", "global"}) {
    out.push_back({"forwarded message/" + std::string(subtype) + " in base64, 6 MB", "multipart",
                   headers("Vidarebefordrat stort", s) +
                       multipart("mixed", "fwd-big",
                                 {plain_part(s), forwarded(subtype, "base64", big),
                                  file_part("text/csv", "efter.csv", 800, s)},
                                 s)});
  }
  // A part with no headers: 5 MB of lines, the first blank line after them.
  std::string lines;
  while (lines.size() < (std::size_t{5} << 20)) lines += "rad utan rubrik och utan kolon" + e;
  // Each filler line is 30 characters plus CRLF, 32 bytes, so 5 MiB holds exactly 163 840 lines.
  // None has a colon, and the part's first blank line comes after them all.
  out.push_back({"a part without headers, 5 MB of lines before a blank line", "multipart",
                 headers("Utan rubriker", s) +
                     multipart("mixed", "nohead",
                               {plain_part(s), lines + e + "Efter raderna." + e,
                                file_part("text/csv", "efter.csv", 800, s)},
                               s)});
  // Headers past the total: 20 headers of 250 000 bytes.
  std::string many;
  // Each value is 25 000 copies of a 10-byte group with no line break, so every header is one
  // unfolded line.
  for (int i = 0; i < 20; ++i) {
    many += "X-Stor-" + std::to_string(i) + ": ";
    for (int w = 0; w < 25'000; ++w) many += "ord ett tv";
    many += e;
  }
  // The big headers sit between the message headers and its Content-Type, which therefore comes
  // only after some 5 MB of headers.
  out.push_back({"a message whose own headers pass the total", "multipart",
                 headers("Stora rubriker", s) + many +
                     multipart("mixed", "after-many",
                               {plain_part(s), file_part("text/csv", "efter.csv", 800, s)}, s)});
  // Here the big headers open the second part, ahead of its own Content-Type and the rest of its
  // headers.
  out.push_back({"a part whose headers pass the total", "multipart",
                 headers("Stor del", s) +
                     multipart("mixed", "part-many",
                               {plain_part(s), many + file_part("text/csv", "del.csv", 800, s),
                                file_part("text/csv", "efter.csv", 800, s)},
                               s)});
  return out;
}

}  // namespace tavro::testing
