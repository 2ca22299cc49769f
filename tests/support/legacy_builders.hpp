// Builders of Word 97-2003 and PowerPoint 97-2003 files for tests and benchmarks: a
// WordDocument stream with its FIB and the piece table in the table stream, and
// PowerPoint records, each wrapped in a compound file by compound_writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "tests/support/compound_writer.hpp"

namespace tavro::testing {

// ---- Word 97-2003 ----

// One piece of the main text: UTF-16 (uncompressed) or Windows-1252 bytes (compressed,
// each char16_t below 0x100 written as one byte).
struct WordPiece {
  std::u16string text;
  bool compressed = false;
};

// A run of properties: the character position it ends before (the first run begins at
// 0, each further one where the one before it ended) and its property modifiers.
struct WordRun {
  std::uint32_t end = 0;
  Bytes sprms{};
};

struct WordFile {
  std::vector<WordPiece> pieces{};
  // Paragraph and character property runs, each written as one page (FKP) with its
  // PlcBte; none leaves the file without them. The pieces' bytes must lie one after
  // another (all uncompressed or all compressed) for a run to cover them.
  std::vector<WordRun> paragraph_runs{};
  std::vector<WordRun> character_runs{};
  std::optional<std::uint32_t> ccp_text{};  // default: all characters of the pieces
  bool encrypted = false;
  bool table_1 = false;               // fWhichTblStm: the table stream is "1Table"
  bool write_table = true;            // false leaves the named table stream out
  std::string table_name_override{};  // non-empty: write the table under this name instead
  bool prc_before_pcdt = false;       // a Prc entry ahead of the Pcdt in the Clx
  // Every piece after the first points at the first piece's bytes again (overlap);
  // only the first piece's bytes are written.
  bool overlapping = false;
  int version = 3;
  std::vector<CompoundEntry> extra_entries{};
};

// A property modifier with its operand.
[[nodiscard]] Bytes word_sprm(std::uint16_t sprm, const Bytes& operand);
// The modifiers of a paragraph in a table cell (sprmPFInTable), of a table row's end
// (also sprmPFTtp and a sprmTDefTable whose cells begin and end at `edges`, in twips),
// of a paragraph at a nested table's `depth` (sprmPItap), and of deleted text
// (sprmCFRMarkDel).
[[nodiscard]] Bytes word_in_table();
[[nodiscard]] Bytes word_row_end(const std::vector<std::int16_t>& edges);
[[nodiscard]] Bytes word_table_depth(std::int32_t depth);
[[nodiscard]] Bytes word_deleted();

// The WordDocument stream and the table stream of `word`.
struct WordStreams {
  Bytes word_document;
  Bytes table;
  std::uint32_t fc_clx = 0;
  std::uint32_t lcb_clx = 0;
  std::uint32_t ccp_text = 0;
};
[[nodiscard]] WordStreams build_word_streams(const WordFile& word);

// The whole .doc file.
[[nodiscard]] Bytes build_word_file(const WordFile& word);

// A .doc holding `text` as one uncompressed piece.
[[nodiscard]] Bytes build_word_file(const std::u16string& text);

// ---- PowerPoint 97-2003 ----

// A record: an atom with `body`, or a container of the concatenated `children`.
[[nodiscard]] Bytes ppt_atom(std::uint16_t type, const Bytes& body, std::uint16_t instance = 0);
[[nodiscard]] Bytes ppt_container(std::uint16_t type, const std::vector<Bytes>& children,
                                  std::uint16_t instance = 0);
[[nodiscard]] Bytes ppt_u32(std::uint32_t value);
[[nodiscard]] Bytes ppt_text_header(std::uint32_t text_type);
[[nodiscard]] Bytes ppt_text_chars(const std::u16string& text);
[[nodiscard]] Bytes ppt_text_bytes(const std::string& latin1);
// A slide container whose title placeholder holds `title` (when given) and whose body
// placeholder holds `lines` joined by carriage returns (when any).
[[nodiscard]] Bytes ppt_slide(const std::optional<std::u16string>& title,
                              const std::vector<std::u16string>& lines);

// A shape of a slide's drawing: a placeholder of `placeholder` type (OEPlaceholderAtom in
// its client data) whose client text box holds `text` records, if any.
[[nodiscard]] Bytes ppt_placeholder_shape(std::uint8_t placeholder, const std::vector<Bytes>& text);
// A slide container with these shapes in its drawing, beside a colour scheme, as
// PowerPoint lays a slide out.
[[nodiscard]] Bytes ppt_drawn_slide(const std::vector<Bytes>& shapes);

inline constexpr std::uint16_t PPT_DOCUMENT = 0x03E8;
inline constexpr std::uint16_t PPT_SLIDE = 0x03EE;
inline constexpr std::uint16_t PPT_SLIDE_PERSIST = 0x03F3;
inline constexpr std::uint16_t PPT_OUTLINE_TEXT_REF = 0x0F9E;
inline constexpr std::uint16_t PPT_SLIDE_LIST = 0x0FF0;
inline constexpr std::uint16_t PPT_PERSIST_DIRECTORY = 0x1772;
inline constexpr std::uint16_t PPT_SLIDE_ATOM = 0x03EF;

// A .ppt whose "PowerPoint Document" stream is `stream`, beside `extra_entries`.
[[nodiscard]] Bytes build_ppt_file(const Bytes& stream,
                                   std::vector<CompoundEntry> extra_entries = {}, int version = 3);

// A stream of a document container then one slide container per slide, each with its
// title and lines, as ppt_slide makes them.
struct PptSlide {
  std::optional<std::u16string> title;
  std::vector<std::u16string> lines;
};
[[nodiscard]] Bytes build_ppt_stream(const std::vector<PptSlide>& slides);

}  // namespace tavro::testing
