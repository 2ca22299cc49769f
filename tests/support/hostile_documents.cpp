/*
 * Builds documents in many formats (e-mail, plain text, Markdown, HTML, RTF, DOCX, ODT, PPTX,
 * XLSX, Word and PowerPoint binaries, bare compound files) whose size is set by one argument, each
 * stretching one structure a reader walks: deep nesting, long runs of tiny paragraphs, rows or
 * cells, long header fields, or long record lists. Helpers at the top and middle (bytes_of,
 * concat, repeated_records, word_of_units, nested, repeated, filled) turn a count or byte budget
 * into repeated units. The public builders wrap those units in the format's frame and hand
 * archives and binary formats to make_zip, build_xlsx, build_word_file or build_ppt_file. Builders
 * taking `size` fill their repeated part up to about that many bytes, while those taking a count
 * emit exactly that many units. No state is shared between calls beyond the constant string
 * pieces.
 */
#include "tests/support/hostile_documents.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/legacy_builders.hpp"
#include "tests/support/sheet_builders.hpp"
#include "tests/support/zip_writer.hpp"

namespace tavro::testing {
namespace {

// Copies each char of the text into a Bytes value, so the UTF-8 letters in the literals pass
// through as their encoded bytes.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Appends the parts in the order given; an empty list yields an empty buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// `record` repeated until the stream is about `size` bytes.
Bytes repeated_records(const Bytes& record, std::size_t size) {
  Bytes stream;
  stream.reserve(size);
  // Stops before a record would pass `size`, so the stream never exceeds it: an 8-byte record with
  // size 20 gives two records, 16 bytes, and a record longer than `size` gives an empty stream.
  while (stream.size() + record.size() <= size) {
    stream.insert(stream.end(), record.begin(), record.end());
  }
  return stream;
}

// A .doc whose main text is `unit` repeated while it fits in `size` bytes.
Bytes word_of_units(std::u16string_view unit, std::size_t size) {
  std::u16string text;
  text.reserve(size / 2);
  while (2 * (text.size() + unit.size()) <= size) text += unit;
  return build_word_file(text);
}

// `open` repeated until the part is `part_bytes` long; nothing is ever closed.
std::string nested(std::string prefix, const std::string& open, std::size_t part_bytes) {
  prefix.reserve(part_bytes + open.size());
  while (prefix.size() + open.size() <= part_bytes) prefix += open;
  return prefix;
}

}  // namespace

// Each 7-byte unit is a delimiter line, an empty part header and a body "x", all ended by bare LF,
// so the part count grows with `size`; the loop keeps the text below `size`.
Bytes email_of_tiny_parts(std::size_t size) {
  std::string text =
      "From: a@example.com\r\nSubject: delar\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  text.reserve(size + 16);
  while (text.size() + 7 < size) text += "--b\n\nx\n";
  return bytes_of(text);
}

// All `lines` fields of 8 bytes come before Subject, so the Subject field is only reached after
// the whole run.
Bytes email_of_header_lines(std::size_t lines) {
  std::string text = "From: a@example.com\r\n";
  text.reserve(lines * 8 + 64);
  for (std::size_t i = 0; i < lines; ++i) text += "X-A: b\r\n";
  text += "Subject: rader\r\n\r\nText.\r\n";
  return bytes_of(text);
}

// Every word after the first sits on a continuation line (CRLF then a space), so the Subject is
// one field `words` lines long, 4 bytes per extra word.
Bytes email_of_folded_subject(std::size_t words) {
  std::string text = "From: a@example.com\r\nSubject: a";
  text.reserve(words * 4 + 128);
  for (std::size_t i = 1; i < words; ++i) text += "\r\n a";
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBrödtext.\r\n";
  return bytes_of(text);
}

// Addresses are joined by a comma and a folded line break, so the To field spans `addresses`
// lines; the modulo keeps the local part at most "m" plus six digits, so numbers repeat after a
// million addresses.
Bytes email_of_addresses(std::size_t addresses) {
  std::string text = "From: a@example.com\r\nSubject: adresser\r\nTo: ";
  text.reserve(addresses * 21 + 128);
  for (std::size_t i = 0; i < addresses; ++i) {
    if (i > 0) text += ",\r\n ";
    text += "m" + std::to_string(i % 1'000'000) + "@example.se";
  }
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBrödtext.\r\n";
  return bytes_of(text);
}

namespace {

// 5 KB of lines of words without a field name, in lines of 1 000 bytes: GMime's buffer
// falls where it drops the header after them.
std::string lines_without_field_names() {
  // Puts a space at every position whose index mod 8 is 7, giving seven-letter words over 998
  // bytes; with CRLF each line is 1000 bytes and none holds a colon.
  std::string line;
  while (line.size() < 998) line += line.size() % 8 == 7 ? ' ' : 'w';
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += line + "\r\n";
  return lines;
}

// Like the Subject in email_of_folded_subject, but as a lone CRLF-ended line to embed in an inner
// message's header.
std::string folded_subject(std::size_t words) {
  std::string text = "Subject: a";
  text.reserve(words * 4 + 16);
  for (std::size_t i = 1; i < words; ++i) text += "\r\n a";
  return text + "\r\n";
}

// Unlike email_of_addresses, all addresses stay on one line, separated by ", ".
std::string to_line(std::size_t addresses) {
  std::string text = "To: ";
  text.reserve(addresses * 21 + 16);
  for (std::size_t i = 0; i < addresses; ++i) {
    if (i > 0) text += ", ";
    text += "m" + std::to_string(i % 1'000'000) + "@example.se";
  }
  return text + "\r\n";
}

// (With this preamble GMime's buffer falls where it drops the header after the lines
// without a field name.)
const std::string MULTIPART_HEAD =
    "From: a@example.com\r\nSubject: bifogat\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    "Ett meddelande i flera delar.\r\n";
// Finishes an inner header with a text type, then a blank line and a one-line body.
const std::string ATTACHED_BODY =
    "Content-Type: text/plain; charset=utf-8\r\n\r\nBrödtext.\r\n";
// A plain text part placed ahead of the part under test.
const std::string TEXT_BEFORE =
    "Content-Type: text/plain; charset=utf-8\r\n\r\nBrödtext före.\r\n";

}  // namespace

// The part's encoding and type headers follow the 5 KB of lines without field names, and the
// message/rfc822 part then holds a message whose Subject is folded over `words` lines.
Bytes email_of_hidden_encoding(std::size_t words) {
  return bytes_of(MULTIPART_HEAD + "--b\r\n" + lines_without_field_names() +
                  "Content-Transfer-Encoding: base64\r\nContent-Type: message/rfc822\r\n\r\n"
                  "From: b@example.com\r\n" + folded_subject(words) + ATTACHED_BODY + "--b--\r\n");
}

// The declared boundary holds a carriage return between "out" and "er", while the delimiter lines
// read "--outer"; the inner message carries a To line of `addresses` addresses.
Bytes email_of_boundary_with_cr(std::size_t addresses) {
  return bytes_of(
      "From: a@example.com\r\nSubject: bifogat\r\n"
      "Content-Type: multipart/mixed; boundary=\"out\rer\"\r\n\r\n--outer\r\n"
      "Content-Type: message/rfc822\r\n\r\nFrom: b@example.com\r\nSubject: adresser\r\n" +
      to_line(addresses) + ATTACHED_BODY + "--outer--\r\n");
}

// The 4004 x's have no line break before "--b", so the second delimiter starts mid-line rather
// than at a line start; the message/rfc822 part after it carries the folded Subject.
Bytes email_of_boundary_inside_long_line(std::size_t words) {
  return bytes_of(MULTIPART_HEAD + "--b\r\nContent-Type: text/plain\r\n\r\n" +
                  std::string(4004, 'x') + "--b\r\nContent-Type: message/rfc822\r\n\r\n"
                  "From: b@example.com\r\n" + folded_subject(words) + ATTACHED_BODY + "--b--\r\n");
}

// The inner message is one "Text:" line grown by " ord" until it reaches `bytes`, overshooting by
// at most 3: bytes 13 gives "Text: ord ord".
Bytes email_of_hidden_type(std::size_t bytes) {
  std::string line = "Text:";
  line.reserve(bytes + 8);
  while (line.size() < bytes) line += " ord";
  return bytes_of(MULTIPART_HEAD + "--b\r\n" + lines_without_field_names() +
                  "Content-Type: message/rfc822\r\n\r\n" + line + "\r\nEfter raden.\r\n--b--\r\n");
}

Bytes email_of_ids_before_encoding(std::size_t words, char lead) {
  std::string ids;
  // The parentheses build the std::string first, so `lead` is prepended as a char; without them
  // `lead + "<id"` would be pointer arithmetic. The 300 lines precede the part's encoding and type
  // headers.
  for (int i = 0; i < 300; ++i) ids += lead + ("<id" + std::to_string(i) + "@example.com>\r\n");
  return bytes_of(MULTIPART_HEAD + "--b\r\n" + TEXT_BEFORE + "--b\r\n" + ids +
                  "Content-Transfer-Encoding: base64\r\nContent-Type: message/rfc822\r\n\r\n"
                  "From: b@example.com\r\n" + folded_subject(words) + ATTACHED_BODY + "--b--\r\n");
}

// The top header has a line "X-Mailer PHP/7.4" with no colon, and the digest's second part
// declares Content-Type twice, text/plain then `second`, before the inner message with a folded
// Subject.
Bytes email_of_second_type_in_digest(std::size_t words, std::string_view second) {
  return bytes_of(
      "From: a@example.com\r\nX-Mailer PHP/7.4\r\nSubject: bifogat\r\n"
      "Content-Type: multipart/digest; boundary=b\r\n\r\n--b\r\n" + TEXT_BEFORE +
      "--b\r\nContent-Type: text/plain\r\nContent-Type: " + std::string(second) +
      "\r\n\r\nFrom: b@example.com\r\n" + folded_subject(words) + ATTACHED_BODY + "--b--\r\n");
}

Bytes email_of_boundary_after_parameters(std::size_t params) {
  std::string type = "Content-Type: multipart/mixed";
  type.reserve(params * 14 + 64);
  // Parameter names repeat after 100 000; the boundary parameter comes after all `params` of them.
  for (std::size_t i = 0; i < params; ++i) type += "; p" + std::to_string(i % 100'000) + "=v";
  return bytes_of("From: a@example.com\r\nSubject: parametrar\r\n" + type +
                  "; boundary=b\r\n\r\n--b\r\n" + ATTACHED_BODY + "--b--\r\n");
}

Bytes email_of_dashes_in_deep_parts(std::size_t dashes) {
  std::string message = "From: a@example.com\r\nSubject: streck\r\n";
  // Opens 1000 nested multiparts, each with its own boundary b0 to b999 and its opening delimiter,
  // and closes none of them.
  for (int level = 0; level < 1000; ++level) {
    const std::string boundary = "b" + std::to_string(level);
    message += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" +
               boundary + "\r\n";
  }
  message += "Content-Type: text/plain\r\n\r\nx";
  // The innermost text body is "x" followed by `dashes` hyphens on one line.
  message.append(dashes, '-');
  return bytes_of(message + "\r\nBrödtext.\r\n");
}

Bytes email_of_html_body_ending(std::size_t before_end, std::string_view end) {
  const std::string head =
      "From: a@example.com\r\nSubject: html\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n";
  std::string body = "<html><body><p>Början</p><!--";
  // Pads with x's so that "-->" ends exactly at byte `before_end` of the body, with `end` starting
  // there: before_end 1000 makes 997 bytes before "-->". The max keeps a small `before_end` from
  // cutting the comment opener; such values only add "-->".
  body.resize(std::max(before_end, body.size() + 3) - 3, 'x');
  body += "-->";
  body += end;
  return bytes_of(head + body + "</body></html>\r\n");
}

// Every cell has type s and value 0, so all `cells` cells of the one row point at the single
// shared string of `string_bytes` letters; the cells carry no r reference.
Bytes xlsx_of_one_shared_string(std::size_t string_bytes, std::size_t cells) {
  std::string row = "<row r=\"1\">";
  for (std::size_t i = 0; i < cells; ++i) row += "<c t=\"s\"><v>0</v></c>";
  row += "</row>";
  return build_xlsx({.sheets = {{"Blad1", row}},
                     .shared_strings = {"<t>" + std::string(string_bytes, 'a') + "</t>"}});
}

// Writes eight cells A to H per row, each with an explicit reference, style 0 and the value
// "r.25", so the sheet holds 8 * rows numbers.
Bytes xlsx_of_number_rows(std::size_t rows) {
  std::string data;
  data.reserve(rows * 260);
  for (std::size_t r = 1; r <= rows; ++r) {
    const std::string number = std::to_string(r);
    data += "<row r=\"" + number + "\">";
    for (const char column : std::string("ABCDEFGH")) {
      data += "<c r=\"";
      data += column;
      data += number + "\" s=\"0\"><v>" + number + ".25</v></c>";
    }
    data += "</row>";
  }
  return build_xlsx({.sheets = {{"Blad1", data}}});
}

// The part holds only "<w:p>" opens, 5 bytes each, never closed, so the nesting depth is about
// part_bytes / 5.
Bytes docx_of_nested_paragraphs(std::size_t part_bytes) {
  return make_zip(
      {{"word/document.xml", nested("<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>",
                                    "<w:p>", part_bytes)}});
}

// Same as the DOCX form with 8-byte "<text:p>" opens, after a mimetype entry that names the ODF
// text type.
Bytes odt_of_nested_paragraphs(std::size_t part_bytes) {
  return make_zip(
      {{"mimetype", "application/vnd.oasis.opendocument.text"},
       {"content.xml", nested("<office:document-content xmlns:office=\"o\" xmlns:text=\"t\">"
                              "<office:body><office:text>",
                              "<text:p>", part_bytes)}});
}

// Each 3-byte unit is a one-letter line and a blank line: size 10 gives three units, 9 bytes.
Bytes text_of_tiny_paragraphs(std::size_t size) {
  std::string text;
  text.reserve(size + 3);
  while (text.size() + 3 <= size) text += "a\n\n";
  return bytes_of(text);
}

Bytes text_of_carriage_returns(std::size_t size) { return Bytes(size, '\r'); }

// Each one-letter paragraph ends with a carriage return, 4 bytes per paragraph.
Bytes word_of_tiny_paragraphs(std::size_t size) { return word_of_units(u"a\r", size); }

Bytes ppt_of_empty_slides(std::size_t size) {
  // Empty slide containers are repeated to about `size` bytes and form the whole stream.
  return build_ppt_file(repeated_records(ppt_container(PPT_SLIDE, {}), size));
}

Bytes ppt_of_one_letter_slides(std::size_t size) {
  // Each slide holds one text atom "a".
  return build_ppt_file(
      repeated_records(ppt_container(PPT_SLIDE, {ppt_text_bytes("a")}), size));
}

namespace {

// A persist directory atom placing the ids `first`.. at `offsets`, in runs of the most
// ids one entry can hold.
Bytes persist_directory(std::uint32_t first, const std::vector<std::uint32_t>& offsets) {
  Bytes body;
  // Each entry's first word packs the start id in its low 20 bits and the count in the high 12, so
  // 4095 is the largest count: 10 000 offsets give entries of 4095, 4095 and 1810 ids starting at
  // first, first+4095 and first+8190, each entry 4 + 4 * count bytes.
  for (std::size_t k = 0; k < offsets.size(); k += 4095) {
    const std::size_t count = std::min<std::size_t>(4095, offsets.size() - k);
    const auto id = static_cast<std::uint32_t>((first + k) & 0xFFFFF);
    const Bytes word = ppt_u32(id | static_cast<std::uint32_t>(count << 20));
    body.insert(body.end(), word.begin(), word.end());
    for (std::size_t i = k; i < k + count; ++i) {
      const Bytes offset = ppt_u32(offsets[i]);
      body.insert(body.end(), offset.begin(), offset.end());
    }
  }
  return ppt_atom(PPT_PERSIST_DIRECTORY, body);
}

// A document container whose slide list holds `groups`.
Bytes document_with_list(const Bytes& groups) {
  // Wraps `groups` unchanged in a slide list, itself the document's only child.
  return ppt_container(PPT_DOCUMENT, {ppt_container(PPT_SLIDE_LIST, {groups})});
}

}  // namespace

// Each group is a slide-persist atom and a text atom "a"; ids cycle through 1 to 0xFFFFF as k
// grows, and the loop stops once fewer than 85 bytes of `size` would remain.
Bytes ppt_of_long_slide_list(std::size_t size, bool through_directory) {
  const std::size_t ids = 0xFFFFF;  // every id a directory can name, from 1
  Bytes groups;
  groups.reserve(size);
  for (std::size_t k = 0; groups.size() + 21 + 64 <= size; ++k) {
    const Bytes group = concat(
        {ppt_atom(PPT_SLIDE_PERSIST, ppt_u32(static_cast<std::uint32_t>(k % ids + 1))),
         ppt_text_bytes("a")});
    groups.insert(groups.end(), group.begin(), group.end());
  }
  Bytes stream = document_with_list(groups);
  // The one empty slide sits right after the document, at this offset in the stream.
  const auto slide_at = static_cast<std::uint32_t>(stream.size());
  const Bytes slide = ppt_container(PPT_SLIDE, {});
  stream.insert(stream.end(), slide.begin(), slide.end());
  if (through_directory) {
    // Maps every id from 1 to 0xFFFFF to that slide, 257 entries of about 4 MB whatever `size` is,
    // so every group's persist id reaches the same slide.
    const Bytes directory = persist_directory(1, std::vector<std::uint32_t>(ids, slide_at));
    stream.insert(stream.end(), directory.begin(), directory.end());
  }
  return build_ppt_file(stream);
}

Bytes ppt_of_long_persist_directory(std::size_t size) {
  Bytes stream = ppt_container(PPT_SLIDE, {});
  // Names size / 4 ids from 1, all at offset 0, where the one empty slide starts.
  const Bytes directory = persist_directory(1, std::vector<std::uint32_t>(size / 4, 0));
  stream.insert(stream.end(), directory.begin(), directory.end());
  return build_ppt_file(stream);
}

Bytes ppt_of_one_slide_of_letters(std::size_t size, bool doubled) {
  // When doubled, each copy of the atoms gets half the budget, so the file stays near `size` bytes
  // while the same letters appear twice.
  const Bytes letters = repeated_records(ppt_text_bytes("a"), doubled ? size / 2 : size);
  const Bytes slide = ppt_container(PPT_SLIDE, {letters});
  if (!doubled) return build_ppt_file(slide);
  // The slide list's one group names persist id 1, and the directory below maps id 1 to the
  // slide's offset, linking the list's atoms to the slide's own.
  Bytes stream = document_with_list(concat({ppt_atom(PPT_SLIDE_PERSIST, ppt_u32(1)), letters}));
  const auto slide_at = static_cast<std::uint32_t>(stream.size());
  stream = concat({stream, slide, persist_directory(1, {slide_at})});
  return build_ppt_file(stream);
}

Bytes ppt_of_one_text_atom(std::size_t size, std::size_t line) {
  std::string text(size - 64, '\x80');
  for (std::size_t k = line; line > 0 && k < text.size(); k += line + 1) text[k] = '\r';
  return build_ppt_file(ppt_container(PPT_SLIDE, {ppt_text_bytes(text)}));
}

Bytes compound_of_directory_entries(std::size_t size) {
  // Each 4096-byte FAT sector holds 1024 four-byte entries, hence the rounding up: size 40960
  // gives 9 sectors after the header and one FAT sector.
  constexpr std::size_t SECTOR = 4096;
  const std::size_t sectors = size / SECTOR - 1;  // after the header
  const std::size_t fat_sectors = (sectors + 1023) / 1024;
  Bytes file((sectors + 1) * SECTOR, 0);
  const auto put = [&](std::size_t at, std::uint64_t value, int width) {
    for (int k = 0; k < width; ++k) file[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
  };
  put(0, 0xE11AB1A1E011CFD0, 8);  // the signature
  put(24, 0x3E, 2);
  put(26, 4, 2);
  put(28, 0xFFFE, 2);
  put(30, 12, 2);
  put(32, 6, 2);
  put(44, fat_sectors, 4);
  put(48, fat_sectors, 4);  // the directory follows the FAT
  put(56, 4096, 4);
  put(60, 0xFFFFFFFE, 4);
  put(68, 0xFFFFFFFE, 4);
  // The header's 109-slot list of FAT sectors names sectors 0 to fat_sectors - 1 and marks every
  // other slot 0xFFFFFFFF.
  for (std::size_t k = 0; k < 109; ++k) put(76 + 4 * k, k < fat_sectors ? k : 0xFFFFFFFF, 4);
  // Sector n starts after the 4096-byte header, hence n + 1.
  const auto sector = [&](std::size_t n) { return (n + 1) * SECTOR; };
  for (std::size_t n = 0; n < fat_sectors * 1024; ++n) {
    // FAT sectors are marked 0xFFFFFFFD, the directory chain runs n to n + 1 and ends with
    // 0xFFFFFFFE at the last sector, and entries past the file are free: with 9 sectors, entry 0
    // is FAT, 1 to 7 link on, 8 ends.
    const std::uint64_t next = n < fat_sectors                ? 0xFFFFFFFD
                               : n + 1 < sectors              ? n + 1
                               : n + 1 == sectors             ? 0xFFFFFFFE
                                                              : 0xFFFFFFFF;
    put(sector(n / 1024) + 4 * (n % 1024), next, 4);
  }
  // Fills every sector after the FAT with 32 entries of 128 bytes, each named by 31 UTF-16 'a's
  // with name length 64; only the very first entry gets type 5, and all sibling and child links
  // are 0xFFFFFFFF.
  for (std::size_t n = fat_sectors; n < sectors; ++n) {
    for (std::size_t e = 0; e < 32; ++e) {
      const std::size_t at = sector(n) + 128 * e;
      for (std::size_t c = 0; c < 31; ++c) put(at + 2 * c, 'a', 2);
      put(at + 64, 64, 2);
      put(at + 66, n == fat_sectors && e == 0 ? 5 : 0, 1);
      put(at + 68, 0xFFFFFFFF, 4);
      put(at + 72, 0xFFFFFFFF, 4);
      put(at + 76, 0xFFFFFFFF, 4);
      put(at + 116, 0xFFFFFFFE, 4);
    }
  }
  return file;
}

// Writes `count` flat, closed one-letter paragraphs as the archive's only part.
Bytes docx_of_paragraphs(std::size_t count) {
  std::string part = "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>";
  part.reserve(part.size() + count * 34 + 32);
  for (std::size_t i = 0; i < count; ++i) part += "<w:p><w:r><w:t>a</w:t></w:r></w:p>";
  part += "</w:body></w:document>";
  return make_zip({{"word/document.xml", part}});
}

// The flat, closed counterpart of odt_of_nested_paragraphs, one letter per paragraph.
Bytes odt_of_paragraphs(std::size_t count) {
  std::string part =
      "<office:document-content xmlns:office=\"o\" xmlns:text=\"t\"><office:body>"
      "<office:text>";
  part.reserve(part.size() + count * 18 + 64);
  for (std::size_t i = 0; i < count; ++i) part += "<text:p>a</text:p>";
  part += "</office:text></office:body></office:document-content>";
  return make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", part}});
}

// ---- Tables and other gathered structures ----

namespace {

// `prefix`, then `unit` as often as `count` says, then `suffix`.
std::string repeated(std::string prefix, std::string_view unit, std::size_t count,
                     std::string_view suffix) {
  // A count of zero gives just prefix and suffix.
  prefix.reserve(prefix.size() + unit.size() * count + suffix.size());
  for (std::size_t i = 0; i < count; ++i) prefix += unit;
  prefix += suffix;
  return prefix;
}

// As many `unit`s as fit in `size` bytes after `prefix` and before `suffix`.
std::string filled(std::string prefix, std::string_view unit, std::size_t size,
                   std::string_view suffix) {
  // Room clamps at zero when prefix and suffix already exceed `size`, so such output is just the
  // frame and may pass `size`; otherwise the result never exceeds `size`.
  const std::size_t room = size - std::min(size, prefix.size() + suffix.size());
  return repeated(std::move(prefix), unit, room / unit.size(), suffix);
}

// The opening and closing frames shared by the DOCX and ODT body builders; the ODT frame also
// declares the table prefix.
constexpr std::string_view DOCX_BODY = "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>";
constexpr std::string_view DOCX_END = "</w:body></w:document>";
constexpr std::string_view ODT_BODY =
    "<office:document-content xmlns:office=\"o\" xmlns:text=\"t\" xmlns:table=\"b\">"
    "<office:body><office:text>";
constexpr std::string_view ODT_END = "</office:text></office:body></office:document-content>";

// The archive holds only the document part.
Bytes docx_of_body(const std::string& body) {
  return make_zip({{"word/document.xml", std::string(DOCX_BODY) + body + std::string(DOCX_END)}});
}

Bytes odt_of_body(const std::string& body) {
  return make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                   {"content.xml", std::string(ODT_BODY) + body + std::string(ODT_END)}});
}

// presentation.xml is an empty element with no slide list; the content sits in slide1.xml's shape
// tree.
Bytes pptx_of_slide(const std::string& content) {
  return make_zip(
      {{"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\"/>"},
       {"ppt/slides/slide1.xml", "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree>" + content +
                                     "</p:spTree></p:cSld></p:sld>"}});
}

}  // namespace

// Prefix 19, unit 19 and suffix 22 bytes: size 100 leaves room 59, three rows, 98 bytes.
Bytes html_of_table_rows(std::size_t size) {
  return bytes_of(
      filled("<html><body><table>", "<tr><td>a</td></tr>", size, "</table></body></html>"));
}

// One row whose one-letter cells fill `size`.
Bytes html_of_row_cells(std::size_t size) {
  return bytes_of(
      filled("<html><body><table><tr>", "<td>a</td>", size, "</tr></table></body></html>"));
}

// Each row has one cell whose paragraph holds w:t directly, with no run around it.
Bytes docx_of_table_rows(std::size_t count) {
  return docx_of_body(
      repeated("<w:tbl>", "<w:tr><w:tc><w:p><w:t>a</w:t></w:p></w:tc></w:tr>", count, "</w:tbl>"));
}

// The cells are written as unprefixed "tc" elements inside one w:tr.
Bytes docx_of_empty_cells(std::size_t count) {
  return docx_of_body(repeated("<w:tbl><w:tr>", "<tc></tc>", count, "</w:tr></w:tbl>"));
}

// Each row holds four unprefixed empty "tc" elements.
Bytes docx_of_empty_rows(std::size_t count) {
  return docx_of_body(
      repeated("<w:tbl>", "<w:tr><tc></tc><tc></tc><tc></tc><tc></tc></w:tr>", count, "</w:tbl>"));
}

// Each row holds one cell of one one-letter paragraph.
Bytes odt_of_table_rows(std::size_t count) {
  return odt_of_body(repeated("<table:table>",
                              "<table:table-row><table:table-cell><text:p>a</text:p>"
                              "</table:table-cell></table:table-row>",
                              count, "</table:table>"));
}

// The row holds `count` unprefixed "table-cell" elements.
Bytes odt_of_empty_cells(std::size_t count) {
  return odt_of_body(repeated("<table:table><table:table-row>", "<table-cell/>", count,
                              "</table:table-row></table:table>"));
}

// Each unit is a one-cell row marked in-table; a plain paragraph "b" follows the table.
Bytes rtf_of_table_rows(std::size_t size) {
  return bytes_of(filled("{\\rtf1 ", "\\intbl a\\cell\\row ", size, "\\pard b\\par}"));
}

// One row whose cells fill `size`, ended by one \row, then the plain paragraph "b".
Bytes rtf_of_row_cells(std::size_t size) {
  return bytes_of(filled("{\\rtf1 \\intbl ", "a\\cell ", size, "\\row\\pard b\\par}"));
}

Bytes rtf_of_styles(std::size_t size) {
  std::string text = "{\\rtf1{\\stylesheet";
  text.reserve(size + 32);
  // Numbers styles from 1, all named "heading 1", stopping while 32 bytes of `size` remain; the
  // body then uses style 1.
  for (std::size_t n = 1; text.size() + 32 < size; ++n) {
    text += "{\\s" + std::to_string(n) + " heading 1;}";
  }
  text += "}\\pard\\s1 a\\par}";
  return bytes_of(text);
}

// Each letter is followed by character 7, 4 bytes per unit.
Bytes word_of_row_cells(std::size_t size) { return word_of_units(u"a\x07", size); }

// Each letter is followed by two character 7s, 6 bytes per unit.
Bytes word_of_table_rows(std::size_t size) { return word_of_units(u"a\x07\x07", size); }

// Two bytes per euro sign, with no paragraph mark anywhere in the text.
Bytes word_of_one_paragraph(std::size_t size) { return word_of_units(u"\u20AC", size); }

Bytes markdown_of_wide_table(std::size_t size) {
  // The first line is one long "|a|a...|" row, then a line "|b|"; no delimiter row is written.
  return bytes_of(filled("", "|a", size, "|\n|b|\n"));
}

Bytes pptx_of_shape_paragraphs(std::size_t count) {
  // One shape whose text body holds `count` one-letter paragraphs.
  return pptx_of_slide(repeated("<p:sp><p:txBody>", "<a:p><a:r><a:t>a</a:t></a:r></a:p>", count,
                                "</p:txBody></p:sp>"));
}

Bytes pptx_of_table_rows(std::size_t count) {
  // One table frame of `count` single-cell rows, each one-letter paragraph inside a text body.
  return pptx_of_slide(repeated("<p:graphicFrame><a:tbl>",
                                "<a:tr><a:tc><a:txBody><a:p><a:r><a:t>a</a:t></a:r></a:p>"
                                "</a:txBody></a:tc></a:tr>",
                                count, "</a:tbl></p:graphicFrame>"));
}

// Each slide id names a relationship targeting slides/sN.xml; the archive holds only the two parts
// written here.
Bytes pptx_of_listed_slides(std::size_t count) {
  std::string list = "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst>";
  std::string rels = "<Relationships>";
  list.reserve(count * 32 + 64);
  rels.reserve(count * 80 + 32);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = std::to_string(i);
    list += "<p:sldId r:id=\"r" + id + "\"/>";
    rels += "<Relationship Id=\"r" + id + "\" Target=\"slides/s" + id + ".xml\"/>";
  }
  return make_zip({{"ppt/presentation.xml", list + "</p:sldIdLst></p:presentation>"},
                   {"ppt/_rels/presentation.xml.rels", rels + "</Relationships>"}});
}

// The styles have distinct ids but all bear the name "heading 1", and each relationship targets
// media/N.png, a part the archive does not hold; the document itself is one paragraph.
Bytes docx_of_styles_and_pictures(std::size_t count) {
  std::string styles = "<w:styles xmlns:w=\"w\">";
  std::string rels = "<Relationships>";
  styles.reserve(count * 64 + 32);
  rels.reserve(count * 80 + 32);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = std::to_string(i);
    styles += "<w:style w:styleId=\"s" + id + "\"><w:name w:val=\"heading 1\"/></w:style>";
    rels += "<Relationship Id=\"r" + id + "\" Type=\"x/image\" Target=\"media/" + id + ".png\"/>";
  }
  return make_zip(
      {{"word/document.xml",
        std::string(DOCX_BODY) + "<w:p><w:r><w:t>a</w:t></w:r></w:p>" + std::string(DOCX_END)},
       {"word/styles.xml", styles + "</w:styles>"},
       {"word/_rels/document.xml.rels", rels + "</Relationships>"}});
}

}  // namespace tavro::testing
