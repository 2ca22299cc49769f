// Writes the fuzz seeds: files from the test builders (compound files of both versions,
// Word documents with fields, tables and both piece kinds, decks with slide lists and a
// persist directory), one file per seed in the folder given.
#include <fstream>
#include <string>

#include "tests/support/compound_writer.hpp"
#include "tests/support/legacy_builders.hpp"

using namespace tavro;
using namespace tavro::testing;

namespace {

void save(const std::string& folder, const std::string& name, const Bytes& bytes) {
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  for (const int version : {3, 4}) {
    const std::string v = std::to_string(version);
    save(folder, "cfb-v" + v,
         write_compound_file({{"/A", Bytes(100, 1)}, {"/S/B", Bytes(5000, 2)}, {"/E", {}}},
                             {.version = version}));
    save(folder, "word-v" + v,
         build_word_file(WordSpec{.pieces = {{u"Rubrik\rA\aB\a\a1\a2\a\a", false},
                                             {u"Se \x13 HYPERLINK x \x14l\x80nk\x15.\r", true}},
                                  .prc_before_pcdt = true,
                                  .version = version}));
    const Bytes slide_list_group =
        join({ppt_atom(PPT_SLIDE_PERSIST, join({ppt_u32(1), Bytes(16, 0)})), ppt_text_header(0),
              ppt_text_chars(u"T"), ppt_text_header(1), ppt_text_bytes("rad\rrad")});
    const Bytes document =
        ppt_container(PPT_DOCUMENT, {ppt_container(PPT_SLIDE_LIST, {slide_list_group}, 0)});
    const Bytes slide = ppt_container(
        PPT_SLIDE, {ppt_atom(PPT_OUTLINE_TEXT_REF, ppt_u32(1)), ppt_slide(u"Titel", {u"a", u"b"})});
    const Bytes directory = ppt_atom(
        PPT_PERSIST_DIRECTORY,
        join({ppt_u32(1 | (1u << 20)), ppt_u32(static_cast<std::uint32_t>(document.size()))}));
    save(folder, "ppt-v" + v, build_ppt_file(join({document, slide, directory}), {}, version));
  }
  return 0;
}
