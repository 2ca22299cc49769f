// Writes the fuzz seeds: files from the test builders (compound files of both versions,
// Word documents with fields, tables and both piece kinds, decks with slide lists and a
// persist directory, workbook streams and XLSB record runs), one file per seed in the
// folder given. With --workbook-stream FILE OUT it writes the "Workbook" stream of the
// compound file FILE to OUT instead (a real .xls as a seed of the XLS target).
#include <fstream>
#include <iterator>
#include <string>

#include "platform/cfb/compound_file.hpp"
#include "tests/support/compound_writer.hpp"
#include "tests/support/legacy_builders.hpp"
#include "tests/support/sheet_builders.hpp"

using namespace tavro;
using namespace tavro::testing;

namespace {

// Writes the bytes to folder/name in binary, replacing any file of that name.
void save(const std::string& folder, const std::string& name, const Bytes& bytes) {
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Concatenates the parts in the given order.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

// Returns 1 when FILE is not a compound file or has no /Workbook stream, and 0 once OUT is
// written.
int workbook_stream(const char* file, const char* out) {
  std::ifstream in(file, std::ios::binary);
  // A missing or unreadable FILE reads as no bytes, which open rejects as shorter than a header,
  // so the result is 1.
  const Bytes bytes(std::istreambuf_iterator<char>(in), {});
  const auto compound = platform::CompoundFile::open(bytes);
  if (!compound) return 1;
  auto stream = compound->open_stream("/Workbook");
  if (!stream) return 1;
  Bytes data(stream->size());
  std::size_t filled = 0;
  // read returns fewer bytes than asked only at the end of the stream's pieces; a failure or a
  // zero read stops the loop, and the resize below keeps only what was filled.
  while (filled < data.size()) {
    const auto got = stream->read(std::span(data).subspan(filled));
    if (!got || *got == 0) break;
    filled += *got;
  }
  data.resize(filled);
  std::ofstream(out, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return 0;
}

// Writes three seeds: an XLS stream, the same book again with date1904 and encrypted set, and one
// XLSB record run.
void workbook_seeds(const std::string& folder) {
  const auto cell = [](std::uint16_t row, std::uint16_t column, std::uint16_t xf) {
    return biff_cell(row, column, xf);
  };
  XlsBook book;
  book.sst = {
      le16(4) + Bytes{0, 'N', 'a', 'm', 'n'} + le16(3) + Bytes{0x08} + le16(1) + Bytes{'a', 'b'},
      Bytes{1, 'c', 0} + Bytes(4, 0)};
  // Two sheets: the first carries the run of records built here, the second carries none.
  book.sheets = {
      {"Blad", 0,
       biff_record(0x00FD, cell(0, 0, 0) + le32(0)) + biff_record(0x00FD, cell(0, 1, 0) + le32(1)) +
           biff_record(0x0204, cell(1, 0, 0) + le16(2) + Bytes{1, 'x', 0, 'y', 0}) +
           biff_record(0x0203, cell(1, 1, 1) + Bytes{0, 0, 0, 0, 0, 0x88, 0xE5, 0x40}) +
           biff_record(0x00BD,
                       le16(2) + le16(0) + le16(0) + le32(6) + le16(1) + le32(10) + le16(1)) +
           biff_record(0x0205, cell(3, 0, 0) + Bytes{1, 0}) +
           biff_record(0x0006, cell(4, 0, 0) + Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF} + Bytes(8, 0)) +
           biff_record(0x0207, le16(1) + Bytes{0, 's'})},
      {"Dold", 1, {}}};
  save(folder, "xls-stream", build_xls_stream(book));
  // The same book is reused, so this seed differs from the first only in these two flags.
  book.date1904 = true;
  book.encrypted = true;
  save(folder, "xls-stream-encrypted", build_xls_stream(book));
  // XLSB: one run of records that is a sheet, a shared-string part and a styles part.
  const Bytes head = le32(0) + le32(1);
  // Six of the records open with head, eight bytes made of two little-endian words, 0 then 1.
  save(folder, "xlsb-records",
       xlsb_record(19, Bytes{0} + xlsb_wide(u"Namn")) +
           xlsb_record(44, le16(164) + xlsb_wide(u"yyyy")) + xlsb_record(617, le32(1)) +
           xlsb_record(47, Bytes(16, 0)) + xlsb_record(618, {}) + xlsb_record(0, le32(0)) +
           xlsb_record(7, le32(0) + le32(0) + le32(0)) + xlsb_record(6, head + xlsb_wide(u"text")) +
           xlsb_record(5, head + Bytes{0, 0, 0, 0, 0, 0x88, 0xE5, 0x40}) +
           xlsb_record(2, head + le32(10)) + xlsb_record(4, head + Bytes{1}) +
           xlsb_record(3, head + Bytes{7}) + xlsb_record(8, head + xlsb_wide(u"f")));
}

int main(int argc, char** argv) {
  // With --workbook-stream and two paths, the program only extracts a stream. Otherwise it needs
  // exactly one folder argument, and any other count exits with 2.
  if (argc == 4 && std::string(argv[1]) == "--workbook-stream") {
    return workbook_stream(argv[2], argv[3]);
  }
  if (argc != 2) return 2;
  // The XLS and XLSB seeds are written first; the loop then writes one set of seeds for each
  // compound-file version.
  workbook_seeds(argv[1]);
  const std::string folder = argv[1];
  for (const int version : {3, 4}) {
    const std::string v = std::to_string(version);
    // The 100-byte stream is under the 4096-byte cutoff, so it lands in the mini stream. The
    // 5000-byte stream in storage S uses regular sectors, and /E is empty.
    save(folder, "cfb-v" + v,
         write_compound_file({{"/A", Bytes(100, 1)}, {"/S/B", Bytes(5000, 2)}, {"/E", {}}},
                             {.version = version}));
    // Two pieces, one with each flag value.
    save(folder, "word-v" + v,
         build_word_file(WordFile{.pieces = {{u"Rubrik\rA\aB\a\a1\a2\a\a", false},
                                             {u"Se \x13 HYPERLINK x \x14l\x80nk\x15.\r", true}},
                                  .prc_before_pcdt = true,
                                  .version = version}));
    // Paragraph and character property runs: a table of two rows and a deletion.
    const Bytes in = word_in_table();
    const Bytes row = word_row_end({0, 1500, 3000});
    // The word_in_table bytes are shared by five paragraph runs and the row-end bytes by two,
    // while the run at 27 carries no bytes.
    save(folder, "word-runs-v" + v,
         build_word_file(WordFile{
             .pieces = {{u"A\aB\a\a1\aett\rtv\u00e5\a\aKvar borta\r", false}},
             .paragraph_runs = {{2, in}, {4, in}, {5, row}, {7, in}, {11, in}, {15, in},
                                {16, row}, {27, {}}},
             .character_runs = {{21, {}}, {26, word_deleted()}, {27, {}}},
             .version = version}));
    // The value 1 in this slide-list atom matches the 1 in the slide's outline text reference
    // below.
    const Bytes slide_list_group =
        join({ppt_atom(PPT_SLIDE_PERSIST, join({ppt_u32(1), Bytes(16, 0)})), ppt_text_header(0),
              ppt_text_chars(u"T"), ppt_text_header(1), ppt_text_bytes("rad\rrad")});
    const Bytes document =
        ppt_container(PPT_DOCUMENT, {ppt_container(PPT_SLIDE_LIST, {slide_list_group}, 0)});
    const Bytes slide = ppt_container(
        PPT_SLIDE, {ppt_atom(PPT_OUTLINE_TEXT_REF, ppt_u32(1)), ppt_slide(u"Titel", {u"a", u"b"})});
    // The second word is document.size(), which is where the slide begins once document, slide and
    // directory are joined in that order below.
    const Bytes directory = ppt_atom(
        PPT_PERSIST_DIRECTORY,
        join({ppt_u32(1 | (1u << 20)), ppt_u32(static_cast<std::uint32_t>(document.size()))}));
    save(folder, "ppt-v" + v, build_ppt_file(join({document, slide, directory}), {}, version));
  }
  return 0;
}
