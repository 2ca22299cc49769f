#include "tests/support/hostile_documents.hpp"

#include <string>

#include "tests/support/legacy_builders.hpp"
#include "tests/support/sheet_builders.hpp"
#include "tests/support/zip_writer.hpp"

namespace tavro::testing {
namespace {

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `record` repeated until the stream is about `size` bytes.
Bytes repeated_records(const Bytes& record, std::size_t size) {
  Bytes stream;
  stream.reserve(size);
  while (stream.size() + record.size() <= size) {
    stream.insert(stream.end(), record.begin(), record.end());
  }
  return stream;
}

// `open` repeated until the part is `part_bytes` long; nothing is ever closed.
std::string nested(std::string prefix, const std::string& open, std::size_t part_bytes) {
  prefix.reserve(part_bytes + open.size());
  while (prefix.size() + open.size() <= part_bytes) prefix += open;
  return prefix;
}

}  // namespace

Bytes email_of_tiny_parts(std::size_t size) {
  std::string text =
      "From: a@example.com\r\nSubject: delar\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  text.reserve(size + 16);
  while (text.size() + 7 < size) text += "--b\n\nx\n";
  return bytes_of(text);
}

Bytes email_of_header_lines(std::size_t lines) {
  std::string text = "From: a@example.com\r\n";
  text.reserve(lines * 8 + 64);
  for (std::size_t i = 0; i < lines; ++i) text += "X-A: b\r\n";
  text += "Subject: rader\r\n\r\nText.\r\n";
  return bytes_of(text);
}

Bytes xlsx_of_one_shared_string(std::size_t string_bytes, std::size_t cells) {
  std::string row = "<row r=\"1\">";
  for (std::size_t i = 0; i < cells; ++i) row += "<c t=\"s\"><v>0</v></c>";
  row += "</row>";
  return build_xlsx({.sheets = {{"Blad1", row}},
                     .shared_strings = {"<t>" + std::string(string_bytes, 'a') + "</t>"}});
}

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

Bytes docx_of_nested_paragraphs(std::size_t part_bytes) {
  return make_zip(
      {{"word/document.xml", nested("<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>",
                                    "<w:p>", part_bytes)}});
}

Bytes odt_of_nested_paragraphs(std::size_t part_bytes) {
  return make_zip(
      {{"mimetype", "application/vnd.oasis.opendocument.text"},
       {"content.xml", nested("<office:document-content xmlns:office=\"o\" xmlns:text=\"t\">"
                              "<office:body><office:text>",
                              "<text:p>", part_bytes)}});
}

Bytes text_of_tiny_paragraphs(std::size_t size) {
  std::string text;
  text.reserve(size + 3);
  while (text.size() + 3 <= size) text += "a\n\n";
  return bytes_of(text);
}

Bytes text_of_carriage_returns(std::size_t size) { return Bytes(size, '\r'); }

Bytes word_of_tiny_paragraphs(std::size_t size) {
  std::u16string text;
  text.reserve(size / 2);
  while (2 * text.size() + 4 <= size) text += u"a\r";
  return build_word_file(text);
}

Bytes ppt_of_empty_slides(std::size_t size) {
  return build_ppt_file(repeated_records(ppt_container(PPT_SLIDE, {}), size));
}

Bytes ppt_of_one_letter_slides(std::size_t size) {
  return build_ppt_file(
      repeated_records(ppt_container(PPT_SLIDE, {ppt_text_bytes("a")}), size));
}

Bytes docx_of_paragraphs(std::size_t count) {
  std::string part = "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>";
  part.reserve(part.size() + count * 34 + 32);
  for (std::size_t i = 0; i < count; ++i) part += "<w:p><w:r><w:t>a</w:t></w:r></w:p>";
  part += "</w:body></w:document>";
  return make_zip({{"word/document.xml", part}});
}

Bytes odt_of_paragraphs(std::size_t count) {
  std::string part =
      "<office:document-content xmlns:office=\"o\" xmlns:text=\"t\"><office:body>"
      "<office:text>";
  part.reserve(part.size() + count * 18 + 64);
  for (std::size_t i = 0; i < count; ++i) part += "<text:p>a</text:p>";
  part += "</office:text></office:body></office:document-content>";
  return make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", part}});
}

}  // namespace tavro::testing
