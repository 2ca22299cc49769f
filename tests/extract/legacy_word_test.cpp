// The Word 97-2003 reader over files made by the builders: the refusals, the text
// filter and the split into paragraphs and table rows, and the piece table's checks.
#include "core/extract/legacy_word.hpp"
#include "core/extract/legacy_word_properties.hpp"
#include "platform/cfb/byte_cursor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/compound_writer.hpp"
#include "tests/support/legacy_builders.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::build_word_file;
using testing::word_deleted;
using testing::word_in_table;
using testing::word_row_end;
using testing::word_table_depth;
using testing::WordRun;
using testing::build_word_streams;
using ::testing::ElementsAre;
using testing::HasErrorText;
using testing::WordPiece;
using testing::WordFile;
using testing::write_compound_file;

// A block as (kind tag, text, number) for compact expectations.
struct Seen {
  BlockKind::Tag tag;
  std::string text;
  // Holds locator.line_start, the running number that paragraphs and table rows share in these
  // documents.
  std::uint32_t number;
  bool operator==(const Seen&) const = default;
};
// Lets gtest print a Seen in failure messages; the tag is shown as its integer value.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << int(s.tag) << " \"" << s.text << "\" #" << s.number;
}

// Besides flattening, checks for every block that its locator counts paragraphs, covers a single
// number (start equals end) and carries no page.
std::vector<Seen> seen(const ExtractedDocument& document) {
  std::vector<Seen> out;
  for (const auto& block : document.blocks) {
    EXPECT_TRUE(block.locator.paragraphs);
    EXPECT_EQ(block.locator.line_start, block.locator.line_end);
    EXPECT_EQ(block.locator.page, std::nullopt);
    out.push_back({block.kind.tag, block.text, block.locator.line_start});
  }
  return out;
}

// Short aliases keep the expectation tables below on few lines.
constexpr auto P = BlockKind::Tag::Paragraph;
constexpr auto R = BlockKind::Tag::TableRow;

// compressed stores the piece as 8-bit text, which the reader decodes as cp1252, as the euro-sign
// case below shows.
WordFile one_piece(std::u16string text, bool compressed = false) {
  WordFile word;
  word.pieces.push_back({std::move(text), compressed});
  return word;
}

// In these texts \r ends a paragraph, \a ends a cell and a second \a ends the row; the first row
// of a table gives the column names and is not emitted, so in the first case "A\aB\a\a" takes no
// number and the row "1\a2\a\a" becomes "A: 1; B: 2" with number 2.
TEST(Word97, TextsBecomeParagraphsAndTableRows) {
  // Fields run from 0x13 to 0x15 with 0x14 between code and result: the code is dropped with any
  // field nested in it, the result is kept with its nested results, and unmatched marks are
  // dropped.
  struct Case {
    const char* name;
    WordFile word;
    std::vector<Seen> expected;
  } cases[] = {
      {"paragraph, table, paragraph share one counter",
       one_piece(u"W1\rA\aB\a\a1\a2\a\aW2\r"),
       {{P, "W1", 1}, {R, "A: 1; B: 2", 2}, {P, "W2", 3}}},
      {"an empty first cell after a row end shifts the row left",
       one_piece(u"A\aB\a\a\a2\a\a"),
       {{R, "A: 2", 1}}},
      {"empty paragraphs use no numbers",
       one_piece(u"\r\r  \rEtt\r\r\tTvå\r"),
       {{P, "Ett", 1}, {P, "Två", 2}}},
      {"tables separated by empty paragraphs are one",
       one_piece(u"H\a\aa\a\a\r\rb\a\a"),
       {{R, "H: a", 1}, {R, "H: b", 2}}},
      {"a lone row reads with bars", one_piece(u"x\ay\a\aSlut"), {{R, "x | y", 1}, {P, "Slut", 2}}},
      {"hyperlink: code dropped, result kept",
       one_piece(u"Se \x13 HYPERLINK \"https://example.org\" \x14webbplatsen\x15 nu\r"),
       {{P, "Se webbplatsen nu", 1}}},
      {"a field nested in a result",
       one_piece(u"A \x13 IF \x14res \x13 PAGE \x14"
                 u"7\x15 ut\x15 B"),
       {{P, "A res 7 ut B", 1}}},
      {"a field nested in a code vanishes with it",
       one_piece(u"A\x13 X \x13 Y \x14y\x15 Z\x14"
                 u"ok\x15"),
       {{P, "Aok", 1}}},
      {"unbalanced field marks",
       one_piece(u"\x15\x14"
                 u"a\x13"
                 u"b"),
       {{P, "a", 1}}},
      {"special characters",
       one_piece(u"a\vb\fc\x1E"
                 u"d\x1F"
                 u"e\x01\x08"
                 u"f\x02g"),
       {{P, "a b", 1},
        {P,
         "c-de"
         "f\x02g",
         2}}},
      {"0x80 in a compressed piece is the euro sign",
       one_piece(u"Pris 5\x80", true),
       {{P, "Pris 5€", 1}}},
      {"a lone high surrogate in an uncompressed piece",
       one_piece(u"x\xD800y"),
       {{P, "x\xEF\xBF\xBDy", 1}}},
      {"mixed pieces",
       WordFile{.pieces = {{u"Hej ", true}, {u"världen\rnästa", false}, {u" rad", true}}},
       {{P, "Hej världen", 1}, {P, "nästa rad", 2}}},
      {"ccpText cuts the text to the main document",
       WordFile{.pieces = {{u"Huvudtext\r", false}, {u"Fotnot\r", false}}, .ccp_text = 12},
       {{P, "Huvudtext", 1}, {P, "Fo", 2}}},
      {"a Prc ahead of the piece table",
       WordFile{.pieces = {{u"Text", false}}, .prc_before_pcdt = true},
       {{P, "Text", 1}}},
      {"the table stream 1Table",
       WordFile{.pieces = {{u"Ett", false}}, .table_1 = true},
       {{P, "Ett", 1}}},
      {"version 4 compound file",
       WordFile{.pieces = {{u"Fyra", false}}, .version = 4},
       {{P, "Fyra", 1}}},
  };
  // In "special characters" 0x0B becomes a space, 0x0C ends the paragraph, 0x1E becomes a hyphen,
  // 0x1F, 0x01 and 0x08 vanish and 0x02 stays, giving "a b" then "c-def\x02g".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = build_word_file(c.word);
    // The second argument is used as the title, as these built files give none of their own;
    // "Huvudtext\r" is 10 characters, so ccp_text 12 keeps only "Fo" of the second piece.
    auto document = extract_word97(bytes, "reserv");
    ASSERT_THAT(document, testing::Succeeds());
    EXPECT_EQ(document->title, "reserv");
    EXPECT_EQ(seen(*document), c.expected);
  }
}

// One paragraph (its text ends with its mark) and the modifiers of its properties.
struct Para {
  std::u16string text;
  // The property modifiers for this paragraph's run; left empty the paragraph has no table
  // properties.
  Bytes sprms{};
};

// The paragraphs as one uncompressed piece with a paragraph run each.
WordFile with_paragraphs(const std::vector<Para>& paragraphs) {
  WordFile word;
  std::u16string text;
  for (const auto& paragraph : paragraphs) {
    text += paragraph.text;
    // Each run ends at the running length of the text, so "A\a" then "B\a" give run ends 2 and 4.
    word.paragraph_runs.push_back({static_cast<std::uint32_t>(text.size()), paragraph.sprms});
  }
  word.pieces.push_back({text, false});
  return word;
}

// Where the three cells of the tables below begin and end, in twips.
const std::vector<std::int16_t> THREE = {0, 1000, 2000, 3000};

// Columns come from the row-end boundaries: an empty cell drops its column, two paragraphs in one
// cell join with a space, and boundaries {0, 2000, 3000} make the first cell span Namn and Ålder,
// so Luleå lands under Stad.
TEST(Word97, TablesFollowTheParagraphProperties) {
  const Bytes in = word_in_table();
  const Bytes row3 = word_row_end(THREE);
  // Two cells split at 1500 twips, for the two-column tables below.
  const Bytes row2 = word_row_end({0, 1500, 3000});
  struct Case {
    const char* name;
    std::vector<Para> paragraphs;
    std::vector<Seen> expected;
  } cases[] = {
      {"empty cells, a cell of two paragraphs and a merged cell keep their columns",
       {{u"Före\r"},
        {u"Namn\a", in}, {u"Ålder\a", in}, {u"Stad\a", in}, {u"\a", row3},
        {u"Eva\a", in}, {u"\a", in}, {u"Umeå\a", in}, {u"\a", row3},
        {u"Nils\a", in}, {u"52\a", in}, {u"Rad ett\r", in}, {u"Rad två\a", in}, {u"\a", row3},
        {u"Sammanslagen\a", in}, {u"Luleå\a", in}, {u"\a", word_row_end({0, 2000, 3000})},
        {u"\a", in}, {u"33\a", in}, {u"Kiruna\a", in}, {u"\a", row3},
        {u"Efter\r"}},
       {{P, "Före", 1},
        {R, "Namn: Eva; Stad: Umeå", 2},
        {R, "Namn: Nils; Ålder: 52; Stad: Rad ett Rad två", 3},
        {R, "Namn: Sammanslagen; Stad: Luleå", 4},
        {R, "Ålder: 33; Stad: Kiruna", 5},
        {P, "Efter", 6}}},
      {"an empty paragraph between two tables parts them",
       {{u"A\a", in}, {u"B\a", in}, {u"\a", row2}, {u"1\a", in}, {u"2\a", in}, {u"\a", row2},
        {u"\r"},
        {u"C\a", in}, {u"D\a", in}, {u"\a", row2}, {u"3\a", in}, {u"4\a", in}, {u"\a", row2}},
       {{R, "A: 1; B: 2", 1}, {R, "C: 3; D: 4", 2}}},
      {"a nested table adds its text to the outer cell",
       {{u"A\a", in}, {u"B\a", in}, {u"\a", row2},
        {u"x\r", in}, {u"i1\r", word_table_depth(2)}, {u"i2\r", word_table_depth(2)},
        {u"\r", word_table_depth(2)}, {u"y\a", in}, {u"z\a", in}, {u"\a", row2}},
       {{R, "A: x i1 i2 y; B: z", 1}}},
      {"rows that do not say where their cells begin are read cell by cell",
       {{u"Namn\a", in}, {u"Ålder\a", in}, {u"Stad\a", in}, {u"\a", row3},
        {u"Sammanslagen\a", in}, {u"Luleå\a", in}, {u"\a", word_row_end({0, 3000})}},
       {{R, "Namn: Sammanslagen; Ålder: Luleå", 1}}},
      {"a page break in a cell stays in the cell",
       {{u"A\a", in}, {u"B\a", in}, {u"\a", row2}, {u"ett\ftvå\a", in}, {u"2\a", in},
        {u"\a", row2}},
       {{R, "A: ett två; B: 2", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each paragraph becomes its own property run, so the table structure here comes from the
    // sprms and not from the cell marks alone.
    auto document = extract_word97(build_word_file(with_paragraphs(c.paragraphs)), "reserv");
    ASSERT_THAT(document, testing::Succeeds());
    EXPECT_EQ(seen(*document), c.expected);
  }
}

// Runs carrying word_deleted() are dropped, but a deleted paragraph mark still ends its paragraph
// and a deleted field leaves no result behind.
TEST(Word97, TrackedDeletionsAreLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::u16string, bool>> runs;  // text, deleted
    bool compressed;
    std::vector<Seen> expected;
  } cases[] = {
      {"a deleted sentence", {{u"Ändring infogad", false}, {u"Raderad mening.", true},
                              {u" klar.\r", false}}, false, {{P, "Ändring infogad klar.", 1}}},
      {"in an 8-bit piece", {{u"Kvar ", false}, {u"borta ", true}, {u"här\r", false}}, true,
       {{P, "Kvar här", 1}}},
      {"a deleted mark still ends its paragraph",
       {{u"Ett", false}, {u"\r", true}, {u"Två\r", false}}, false,
       {{P, "Ett", 1}, {P, "Två", 2}}},
      {"a deleted field goes whole",
       {{u"Se ", false}, {u"\x13 HYPERLINK \"x\" \x14länken\x15", true}, {u" nu\r", false}},
       false, {{P, "Se nu", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WordFile word;
    std::u16string text;
    for (const auto& [run, deleted] : c.runs) {
      text += run;
      // Each run ends at the running text length, the same scheme as with_paragraphs.
      word.character_runs.push_back(
          {static_cast<std::uint32_t>(text.size()), deleted ? word_deleted() : Bytes{}});
    }
    word.pieces.push_back({text, c.compressed});
    auto document = extract_word97(build_word_file(word), "reserv");
    ASSERT_THAT(document, testing::Succeeds());
    EXPECT_EQ(seen(*document), c.expected);
  }
}

// Property runs that cannot be read leave the text to the cell marks alone.
TEST(Word97, UnreadablePropertyRunsAreIgnored) {
  const Bytes in = word_in_table();
  WordFile word = with_paragraphs({{u"A\a", in}, {u"B\a", in}, {u"\a", word_row_end(THREE)},
                                   {u"\a", in}, {u"2\a", in}, {u"\a", word_row_end(THREE)}});
  auto streams = build_word_streams(word);
  // The PlcBtePapx is the last thing in the table stream; its page number is its last word.
  auto with_page = [&](std::uint32_t page) {
    Bytes table = streams.table;
    for (int i = 0; i < 4; ++i) table[table.size() - 4 + i] = static_cast<std::uint8_t>(page >> (8 * i));
    return write_compound_file({{"/WordDocument", streams.word_document}, {"/0Table", table}});
  };
  // Read by its page, the row's two cells do not match the three the row end defines:
  // they are read cell by cell.
  const std::uint32_t page = *platform::ByteCursor(streams.table).u32_at(streams.table.size() - 4);
  auto document = extract_word97(with_page(page), "t");
  ASSERT_THAT(document, testing::Succeeds());
  // The second row's empty cell and "2" are paired with the header in order, and the empty one
  // drops out, leaving "B: 2".
  EXPECT_EQ(seen(*document), (std::vector<Seen>{{R, "B: 2", 1}}));
  // A page number the reader cannot use leaves no paragraph runs, so the text falls back to the
  // same cell-mark reading as the one-piece case "an empty first cell after a row end".
  document = extract_word97(with_page(0x3FFFFF), "t");
  ASSERT_THAT(document, testing::Succeeds());
  // Read by the cell marks, the empty first cell is taken for a row end.
  EXPECT_EQ(seen(*document), (std::vector<Seen>{{R, "A: 2", 1}}));
  // A page of zeros (the FIB's own) holds no runs either.
  document = extract_word97(with_page(0), "t");
  ASSERT_THAT(document, testing::Succeeds());
  EXPECT_EQ(seen(*document), (std::vector<Seen>{{R, "A: 2", 1}}));
}

// The length depends on the sprm code and, for counted operands, on their leading bytes: 0xC60D
// with count 4 takes 1 + 4 = 5, and 0xD608 with 16-bit count 5 takes 6; a count that is absent or
// cut short gives nullopt.
TEST(Word97, SprmOperandLengths) {
  struct Case {
    std::uint16_t sprm;
    Bytes operand;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {0x0800, {1}, 1},
      {0x2416, {1}, 1},
      {0x4600, {0, 0}, 2},
      {0x6649, {1, 0, 0, 0}, 4},
      {0xF614, {2, 0x88, 0x13}, 3},
      {0xC60D, {4, 1, 2, 3, 4}, 5},                     // a count byte
      {0xD608, {0x05, 0x00, 1, 0, 0, 0, 0}, 6},         // a 16-bit count plus one
      {0xC615, {255, 1, 0, 0, 0, 0, 1, 0, 0, 0}, 10},   // tab stops counted
      {0xC60D, {}, std::nullopt},
      {0xD608, {5}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sprm);
    EXPECT_EQ(sprm_operand_length(c.sprm, c.operand), c.length);
  }
}

TEST(Word97, RefusalsHaveTheirTexts) {
  const std::string prefix = "dokumentet kan inte läsas: ";
  // Pairs a chosen WordDocument stream with a 64-byte zeroed table stream, so only the
  // WordDocument stream varies between these cases.
  auto with_word_document = [](Bytes stream) {
    return write_compound_file({{"/WordDocument", std::move(stream)}, {"/0Table", Bytes(64, 0)}});
  };
  // The builder's WordDocument stream for one piece, used whole, with its first byte zeroed, or
  // truncated.
  Bytes fib = build_word_streams(one_piece(u"x")).word_document;
  Bytes wrong_ident = fib;
  wrong_ident[0] = 0x00;
  struct Case {
    const char* name;
    Bytes bytes;
    // One byte gives the "no Word 97–2003" text while 11 and 400 bytes give "damaged header", so a
    // stream long enough for the identifier but short of the fields is reported as damage.
    const char* text;
  } cases[] = {
      {"encrypted, without a table stream",
       build_word_file(
           WordFile{.pieces = {{u"x", false}}, .encrypted = true, .write_table = false}),
       "dokumentet är lösenordsskyddat (krypterat)"},
      {"a DOCX named .doc", Bytes{'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0},
       "filen är inte ett giltigt äldre Office-dokument (skadat eller fel format)"},
      {"an Excel file named .doc", write_compound_file({{"/Workbook", Bytes(100, 9)}}),
       "filen är inget Word-dokument (WordDocument saknas)"},
      {"fWhichTblStm set, only 0Table",
       build_word_file(
           WordFile{.pieces = {{u"x", false}}, .table_1 = true, .table_name_override = "/0Table"}),
       "Word-dokumentets tabellström saknas"},
      {"no table stream at all",
       build_word_file(WordFile{.pieces = {{u"x", false}}, .write_table = false}),
       "Word-dokumentets tabellström saknas"},
      {"WordDocument of one byte", with_word_document(Bytes{0xEC}),
       "filen är inget Word 97–2003-dokument"},
      {"wrong wIdent", with_word_document(wrong_ident), "filen är inget Word 97–2003-dokument"},
      {"WordDocument of 11 bytes", with_word_document(Bytes(fib.begin(), fib.begin() + 11)),
       "skadat Word-huvud"},
      {"FIB cut before fcClx", with_word_document(Bytes(fib.begin(), fib.begin() + 400)),
       "skadat Word-huvud"},
      {"WordDocument is a storage", write_compound_file({{"/WordDocument/x", Bytes(3, 0)}}),
       "kunde inte läsa /WordDocument: /WordDocument är en lagringsmapp, inte en dataström"},
      {"1Table is a storage",
       build_word_file(WordFile{
           .pieces = {{u"x", false}}, .table_1 = true, .table_name_override = "/1Table/x"}),
       "kunde inte läsa /1Table: /1Table är en lagringsmapp, inte en dataström"},
      {"empty Clx (lcbClx 0 in a zeroed table)", with_word_document(fib),
       "Word-dokumentets text kunde inte läsas (skadad struktur)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(extract_word97(c.bytes, "t"), HasErrorText(prefix + c.text));
  }
}

// Pieces that reuse one region of the WordDocument stream could reassemble far more
// text than the file holds; their bytes together may not exceed the stream.
TEST(Word97, OverlappingPiecesAreRefused) {
  // 1000 UTF-16 units are 2000 bytes per piece, so the three need 6000 bytes, more than the
  // 4096-byte stream holds when they overlap.
  const std::u16string region(1000, u'a');
  // Three pieces of 2000 bytes each in a stream of 4096.
  WordFile word{.pieces = {{region, false}, {region, false}, {region, false}}, .overlapping = true};
  EXPECT_THAT(extract_word97(build_word_file(word), "t"),
              HasErrorText("dokumentet kan inte läsas: Word-dokumentets text kunde inte läsas "
                           "(skadad struktur)"));
  // The same pieces each where they belong are read.
  word.overlapping = false;
  EXPECT_THAT(extract_word97(build_word_file(word), "t"), testing::Succeeds());
}

TEST(Word97, DamagedPieceTablesGiveNothing) {
  const auto streams = build_word_streams(one_piece(u"Hej"));
  const std::uint32_t fc = streams.fc_clx, lcb = streams.lcb_clx;
  // Copies both streams together with the Clx offset, Clx length and ccpText, applies one change
  // and calls read_piece_table, so each case differs from the input that gives "Hej" in one way
  // only.
  auto with = [&](auto change) {
    Bytes table = streams.table;
    Bytes doc = streams.word_document;
    std::uint32_t f = fc, l = lcb, ccp = streams.ccp_text;
    change(table, doc, f, l, ccp);
    return read_piece_table(doc, table, f, l, ccp);
  };
  EXPECT_EQ(with([](auto&, auto&, auto&, auto&, auto&) {}), "Hej");
  struct Case {
    const char* name;
    std::function<void(Bytes&, Bytes&, std::uint32_t&, std::uint32_t&, std::uint32_t&)> change;
  } cases[] = {
      {"lcbClx 0", [](auto&, auto&, auto&, auto& l, auto&) { l = 0; }},
      {"Clx past the table", [](auto&, auto&, auto&, auto& l, auto&) { l += 1; }},
      {"fcClx + lcbClx wraps 32 bits",
       [](auto&, auto&, auto& f, auto& l, auto&) { f = 0xFFFFFFF0u, l = 0x20; }},
      {"unknown Clx byte", [fc](auto& t, auto&, auto&, auto&, auto&) { t[fc] = 0x03; }},
      {"Pcdt longer than the Clx", [fc](auto& t, auto&, auto&, auto&, auto&) { t[fc + 1] += 1; }},
      {"lcb below 4", [fc](auto& t, auto&, auto&, auto&, auto&) { t[fc + 1] = 3, t[fc + 2] = 0; }},
      {"piece ends before it starts",
       [fc](auto& t, auto&, auto&, auto&, auto&) { t[fc + 5] = 2, t[fc + 9] = 1; }},
      {"piece bytes past the stream", [](auto&, auto& d, auto&, auto&, auto&) { d.resize(1025); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with(c.change), std::nullopt);
  }
  // A piece table of fewer than 16 bytes holds no piece: empty text, not a failure.
  EXPECT_EQ(with([fc](auto& t, auto&, auto&, auto&, auto&) { t[fc + 1] = 15; }), "");
}

}  // namespace
}  // namespace tavro
