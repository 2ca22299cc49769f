// The PowerPoint 97-2003 reader over decks made by the builders: slides, titles and
// lines with their pages, the refusals, the nesting limit, and slides laid out as
// PowerPoint and LibreOffice write them: placeholder texts in the slide list, own texts
// in the slide, the dual 95/97 format.
#include "core/extract/legacy_powerpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/extract/detail/ppt_slides.hpp"
#include "tests/support/compound_writer.hpp"
#include "tests/support/legacy_builders.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using namespace testing;  // the builders
using ::testing::ElementsAre;

// A block as (heading level or 0, text, page, number).
struct Seen {
  int level;
  std::string text;
  std::uint32_t page;
  std::uint32_t number;
  bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "L" << s.level << " \"" << s.text << "\" p" << s.page << " #" << s.number;
}

std::vector<Seen> seen(const ExtractResult& result) {
  std::vector<Seen> out;
  if (!result) {
    ADD_FAILURE() << result.error().text();
    return out;
  }
  for (const auto& block : result->blocks) {
    EXPECT_TRUE(block.locator.paragraphs);
    out.push_back({block.kind.is_heading() ? block.kind.level : 0, block.text,
                   block.locator.page.value_or(0), block.locator.line_start});
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

ExtractResult read(const Bytes& stream) {
  return extract_powerpoint97(build_ppt_file(stream), "Reserv");
}

TEST(PowerPoint97, SlidesGiveHeadingsAndLinesWithTheirPages) {
  const Bytes stream = build_ppt_stream(
      {{u"T", {u"rad ett", u"rad  två"}}, {u"  ", {u"andra"}}, {std::nullopt, {}}});
  const auto result = read(stream);
  EXPECT_THAT(seen(result), ElementsAre(Seen{2, "Bild 1: T", 1, 1}, Seen{0, "rad ett", 1, 2},
                                        Seen{0, "rad två", 1, 3}, Seen{2, "Bild 2:", 2, 4},
                                        Seen{0, "andra", 2, 5}, Seen{2, "Bild 3", 3, 6}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->title, "Reserv");
  EXPECT_EQ(result->blocks[1].heading_path, (std::vector<std::string>{"Bild 1: T"}));
  EXPECT_EQ(read(build_ppt_stream({{u"T", {}}}))->title, "Reserv");
  // Version 4 compound files read the same.
  EXPECT_EQ(seen(extract_powerpoint97(build_ppt_file(stream, {}, 4), "x")), seen(result));
}

TEST(PowerPoint97, TextAtomsSplitIntoLines) {
  const Bytes slide = ppt_container(
      PPT_SLIDE, {ppt_text_header(1), ppt_text_chars(u"ett\vtvå\r\rtre"), ppt_text_header(0),
                  ppt_text_bytes("Pris \x80"),  // a title in 8 bits
                  ppt_text_header(6), ppt_text_chars(u"andra titeln"),
                  ppt_text_header(0)});  // a header without a text changes nothing
  EXPECT_THAT(seen(read(slide)), ElementsAre(Seen{2, "Bild 1: Pris €", 1, 1}, Seen{0, "ett", 1, 2},
                                             Seen{0, "två", 1, 3}, Seen{0, "tre", 1, 4},
                                             Seen{0, "andra titeln", 1, 5}));
}

TEST(PowerPoint97, RefusalsHaveTheirTexts) {
  const std::string prefix = "dokumentet kan inte läsas: ";
  const Bytes deck = build_ppt_stream({{u"T", {}}});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  } cases[] = {
      {"encrypted", build_ppt_file(deck, {{"/EncryptedSummary", Bytes(10, 0)}}),
       "presentationen är lösenordsskyddad (krypterad)"},
      {"only a document container with masters",
       build_ppt_file(ppt_container(PPT_DOCUMENT, {ppt_container(0x03F8, {ppt_text_chars(u"m")})})),
       "inga bilder hittades i presentationen"},
      {"a Word file named .ppt", build_word_file(u"Hej"),
       "filen är ingen PowerPoint-presentation (PowerPoint Document saknas)"},
      {"no compound file", Bytes{'h', 'e', 'j'},
       "filen är inte ett giltigt äldre Office-dokument (skadat eller fel format)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(extract_powerpoint97(c.bytes, "t"), HasErrorText(prefix + c.text));
  }
}

Bytes nest(Bytes inner, int levels) {
  for (int k = 0; k < levels; ++k) inner = ppt_container(0x1000, {inner});
  return inner;
}

TEST(PowerPoint97, WalksStopBelowTwentyFourLevels) {
  const Bytes slide = build_ppt_stream({{u"T", {}}});
  EXPECT_EQ(ppt_walk_slides(nest(slide, 24), 0, nest(slide, 24).size(), 0).size(), 1u);
  EXPECT_EQ(ppt_walk_slides(nest(slide, 25), 0, nest(slide, 25).size(), 0).size(), 0u);
  EXPECT_THAT(read(nest(slide, 30)),
              HasErrorText("dokumentet kan inte läsas: inga bilder hittades i presentationen"));

  const Bytes deep = ppt_container(
      PPT_SLIDE, {nest(ppt_text_chars(u"djup"), 24), nest(ppt_text_chars(u"för djup"), 25)});
  EXPECT_THAT(seen(read(deep)), ElementsAre(Seen{2, "Bild 1", 1, 1}, Seen{0, "djup", 1, 2}));
}

TEST(PowerPoint97, ARecordPastTheEndEndsItsLevelOnly) {
  Bytes stream = concat({build_ppt_stream({{u"Hel", {u"text"}}}),
                         ppt_container(PPT_SLIDE, {ppt_text_chars(u"kapad")})});
  stream.resize(stream.size() - 3);  // the second slide's atom and container run past the end
  EXPECT_THAT(seen(read(stream)), ElementsAre(Seen{2, "Bild 1: Hel", 1, 1}, Seen{0, "text", 1, 2}));
}

// ---- The slide list ----

Bytes persist_atom(std::uint32_t persist_id) {
  Bytes atom = ppt_u32(persist_id);
  atom.resize(20, 0);
  return ppt_atom(PPT_SLIDE_PERSIST, atom);
}

// A slide-list group: the persist atom naming `persist_id`, then the title and body atoms.
Bytes group(std::uint32_t persist_id, std::u16string title, std::u16string body) {
  return concat({persist_atom(persist_id), ppt_text_header(0), ppt_text_chars(title),
                 ppt_text_header(1), ppt_text_chars(body)});
}

Bytes document_with_list(const Bytes& groups) {
  Bytes list = ppt_atom(PPT_SLIDE_LIST, groups, 0);
  list[0] = static_cast<std::uint8_t>(list[0] | 0x0F);
  return ppt_container(PPT_DOCUMENT, {ppt_atom(0x03E9, Bytes(40, 0)), list});
}

// A persist directory of one entry run: ids from `first` at the given offsets.
Bytes persist_directory(std::uint32_t first, const std::vector<std::uint32_t>& offsets) {
  Bytes body = ppt_u32(first | (static_cast<std::uint32_t>(offsets.size()) << 20));
  for (const auto offset : offsets) body = concat({body, ppt_u32(offset)});
  return ppt_atom(PPT_PERSIST_DIRECTORY, body);
}

const Bytes EMPTY_SLIDE = ppt_container(PPT_SLIDE, {ppt_atom(PPT_SLIDE_ATOM, Bytes(24, 0))});

TEST(PowerPoint97, TextOnlyInTheSlideListIsTaken) {
  const Bytes document = document_with_list(group(1, u"T", u"rad 1\rrad 2"));
  const Bytes with_directory = concat(
      {document, EMPTY_SLIDE, persist_directory(1, {static_cast<std::uint32_t>(document.size())})});
  const Bytes by_order = concat({document, EMPTY_SLIDE});
  for (const Bytes& stream : {with_directory, by_order}) {
    EXPECT_THAT(seen(read(stream)), ElementsAre(Seen{2, "Bild 1: T", 1, 1}, Seen{0, "rad 1", 1, 2},
                                                Seen{0, "rad 2", 1, 3}));
  }
}

// ---- Slides laid out as PowerPoint writes them ----

constexpr auto shape = ppt_placeholder_shape;
constexpr auto drawn_slide = ppt_drawn_slide;

// A text of the slide list as PowerPoint stores it: header, characters, style runs.
Bytes listed_text(std::uint32_t type, const std::u16string& text) {
  return concat({ppt_text_header(type), ppt_text_chars(text), ppt_atom(0x0FA1, Bytes(10, 0))});
}

// The document container, the slide and a persist directory naming the slide as id 1.
Bytes with_directory(const Bytes& document, const Bytes& slide) {
  return concat(
      {document, slide, persist_directory(1, {static_cast<std::uint32_t>(document.size())})});
}

const Bytes FOOTER = shape(7, {ppt_text_header(4), ppt_text_chars(u"Sidfot AB")});

// Titles and bullets live in the slide list; the slide keeps references to them (or
// nothing at all) and texts of its own, such as the footer.
TEST(PowerPoint97, PlaceholderTextsOfTheListComeFirstThenTheSlidesOwn) {
  const Bytes document =
      document_with_list(concat({persist_atom(1), listed_text(0, u"Kvartalet"),
                                 listed_text(1, u"Ökad försäljning\rNya kunder")}));
  const auto ref = [](std::uint32_t index) {
    return ppt_atom(PPT_OUTLINE_TEXT_REF, ppt_u32(index));
  };
  const std::vector<Seen> expected{Seen{2, "Bild 1: Kvartalet", 1, 1},
                                   Seen{0, "Ökad försäljning", 1, 2}, Seen{0, "Nya kunder", 1, 3},
                                   Seen{0, "Sidfot AB", 1, 4}};
  struct Case {
    const char* name;
    Bytes slide;
  } cases[] = {
      {"placeholders without text boxes", drawn_slide({shape(13, {}), shape(14, {}), FOOTER})},
      {"placeholders referring to the list",
       drawn_slide({shape(13, {ref(0)}), shape(14, {ref(1)}), FOOTER})},
      {"the footer first", drawn_slide({FOOTER, shape(13, {ref(0)}), shape(14, {ref(1)})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(seen(read(with_directory(document, c.slide))),
                ::testing::ElementsAreArray(expected));
    // Matched by order when there is no directory.
    EXPECT_THAT(seen(read(concat({document, c.slide}))), ::testing::ElementsAreArray(expected));
  }
}

// Own texts that repeat a placeholder text are the same text stored twice; a repeat
// beyond the placeholder's one copy is a text of its own.
TEST(PowerPoint97, OwnTextsRepeatingAPlaceholderAreReadOnce) {
  const auto own = [](std::uint32_t type, const std::u16string& text) {
    return shape(14, {ppt_text_header(type), ppt_text_chars(text)});
  };
  const Bytes document =
      document_with_list(concat({persist_atom(1), listed_text(0, u"T"), listed_text(1, u"Ja")}));
  const Bytes untitled = document_with_list(concat({persist_atom(1), listed_text(1, u"Ja")}));
  const Bytes spaced = document_with_list(
      concat({persist_atom(1), listed_text(0, u" T"), listed_text(1, u"Ja\u00A0nej\rkanske")}));
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Seen> expected;
  } cases[] = {
      {"title and body in both places",
       with_directory(document, drawn_slide({own(0, u"T"), own(1, u"Ja")})),
       {Seen{2, "Bild 1: T", 1, 1}, Seen{0, "Ja", 1, 2}}},
      {"the body twice on the slide",
       with_directory(document, drawn_slide({own(1, u"Ja"), own(1, u"Ja")})),
       {Seen{2, "Bild 1: T", 1, 1}, Seen{0, "Ja", 1, 2}, Seen{0, "Ja", 1, 3}}},
      {"a title of the slide's own when the list has none",
       with_directory(untitled, drawn_slide({own(4, u"Ruta"), own(0, u"Egen titel")})),
       {Seen{2, "Bild 1: Egen titel", 1, 1}, Seen{0, "Ja", 1, 2}, Seen{0, "Ruta", 1, 3}}},
      {"a second title is text",
       with_directory(document, drawn_slide({own(0, u"Annan titel")})),
       {Seen{2, "Bild 1: T", 1, 1}, Seen{0, "Ja", 1, 2}, Seen{0, "Annan titel", 1, 3}}},
      // Texts are the same when their lines are, whatever bytes spell them.
      {"the same lines in 8-bit characters and other white space",
       with_directory(spaced,
                      drawn_slide({shape(13, {ppt_text_header(0), ppt_text_bytes("\xA0T\t")}),
                                   shape(14, {ppt_text_header(1),
                                              ppt_text_bytes("Ja  nej\r\r\x0Bkanske ")})})),
       {Seen{2, "Bild 1: T", 1, 1}, Seen{0, "Ja nej", 1, 2}, Seen{0, "kanske", 1, 3}}},
      {"lines that differ only where they break",
       with_directory(spaced, drawn_slide({own(1, u"Ja nej kanske")})),
       {Seen{2, "Bild 1: T", 1, 1}, Seen{0, "Ja nej", 1, 2}, Seen{0, "kanske", 1, 3},
        Seen{0, "Ja nej kanske", 1, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(seen(read(c.stream)), ::testing::ElementsAreArray(c.expected));
  }
}

// The dual PowerPoint 95 and 97 format: the root stream holds the old records, the 97
// stream lies in its own storage.
TEST(PowerPoint97, TheDualFormatIsReadFromItsNinetySevenStorage) {
  const Bytes old_records = ppt_container(0x0FFF, {ppt_atom(0x1000, Bytes(16, 0))});
  const Bytes deck = build_ppt_stream({{u"Dubbel", {u"sparad för båda"}}});
  const Bytes file = build_ppt_file(old_records, {{"/PP97_DUALSTORAGE", {}, true},
                                                  {"/PP97_DUALSTORAGE/PowerPoint Document", deck}});
  EXPECT_THAT(seen(extract_powerpoint97(file, "x")),
              ElementsAre(Seen{2, "Bild 1: Dubbel", 1, 1}, Seen{0, "sparad för båda", 1, 2}));
  const Bytes encrypted =
      build_ppt_file(old_records, {{"/PP97_DUALSTORAGE", {}, true},
                                   {"/PP97_DUALSTORAGE/PowerPoint Document", deck},
                                   {"/PP97_DUALSTORAGE/EncryptedSummary", Bytes(10, 0)}});
  EXPECT_THAT(
      extract_powerpoint97(encrypted, "x"),
      HasErrorText("dokumentet kan inte läsas: presentationen är lösenordsskyddad (krypterad)"));
}

// A reordered presentation: the list names slide A (id 1) first and B (id 2) second,
// while B's container stands before A's in the stream.
TEST(PowerPoint97, SlidesAreThoseTheListNamesInItsOrder) {
  const Bytes document = document_with_list(concat({group(1, u"A", u"a"), group(2, u"B", u"b")}));
  const auto b_at = static_cast<std::uint32_t>(document.size());
  const auto a_at = static_cast<std::uint32_t>(b_at + EMPTY_SLIDE.size());
  const Bytes slides = concat({document, EMPTY_SLIDE, EMPTY_SLIDE});
  const std::vector<Seen> a_then_b{Seen{2, "Bild 1: A", 1, 1}, Seen{0, "a", 1, 2},
                                   Seen{2, "Bild 2: B", 2, 3}, Seen{0, "b", 2, 4}};
  struct Case {
    const char* name;
    Bytes stream;
  } cases[] = {
      // An earlier directory entry for id 1 is overridden by the later one.
      {"every slide listed",
       concat({slides, persist_directory(1, {b_at}), persist_directory(1, {a_at, b_at})})},
      {"a third container that no group names",
       concat({slides, ppt_slide(u"Kvar", {u"från förr"}), persist_directory(1, {a_at, b_at})})},
      {"a group naming a container twice", [&] {
         const Bytes twice = document_with_list(
             concat({group(1, u"A", u"a"), group(2, u"B", u"b"), group(1, u"A", u"igen")}));
         const auto b = static_cast<std::uint32_t>(twice.size());
         const auto a = static_cast<std::uint32_t>(b + EMPTY_SLIDE.size());
         return concat({twice, EMPTY_SLIDE, EMPTY_SLIDE, persist_directory(1, {a, b})});
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(seen(read(c.stream)), ::testing::ElementsAreArray(a_then_b));
  }
  // A group whose slide is not in the stream leaves the others in the list's order.
  const Bytes three = document_with_list(
      concat({group(3, u"C", u"c"), group(1, u"A", u"a"), group(2, u"B", u"b")}));
  const auto b3 = static_cast<std::uint32_t>(three.size());
  const auto a3 = static_cast<std::uint32_t>(b3 + EMPTY_SLIDE.size());
  EXPECT_THAT(seen(read(concat({three, EMPTY_SLIDE, EMPTY_SLIDE,
                                persist_directory(1, {a3, b3, a3 + 4096})}))),
              ::testing::ElementsAreArray(a_then_b));
}

// ---- Presentations as PowerPoint saves them ----

constexpr std::uint16_t MAIN_MASTER = 0x03F8;
constexpr std::uint16_t USER_EDIT = 0x0FF5;
const std::u16string MASTER_TITLE = u"Click to edit Master title style";

// A document container with a masters' list (instance 1) naming `masters` and the slide
// list naming `slides` (groups).
Bytes document_with_lists(const std::vector<std::uint32_t>& masters, const Bytes& slides) {
  Bytes named;
  for (const auto id : masters) named = concat({named, persist_atom(id)});
  return ppt_container(PPT_DOCUMENT, {ppt_atom(0x03E9, Bytes(40, 0)),
                                      ppt_container(PPT_SLIDE_LIST, {named}, 1),
                                      ppt_container(PPT_SLIDE_LIST, {slides}, 0)});
}

// Records laid one after another, with the offset each starts at.
struct Laid {
  Bytes stream;
  std::vector<std::uint32_t> at;
  void add(const Bytes& record) {
    at.push_back(static_cast<std::uint32_t>(stream.size()));
    stream = concat({stream, record});
  }
};

// A title master is a slide container that the masters' list names: no slide of the
// presentation, which is numbered and ordered by its slide list alone.
TEST(PowerPoint97, ATitleMasterIsNoSlide) {
  const Bytes title_master = ppt_container(
      PPT_SLIDE, {ppt_atom(PPT_SLIDE_ATOM, Bytes(24, 0)), ppt_text_header(0),
                  ppt_text_chars(MASTER_TITLE), ppt_text_header(1),
                  ppt_text_chars(u"Click to edit Master text styles")});
  Laid file;
  // The list shows B (id 4) before A (id 3); their containers stand the other way round.
  file.add(document_with_lists({1, 2}, concat({group(4, u"B", u"b"), group(3, u"A", u"a")})));
  file.add(ppt_container(MAIN_MASTER, {ppt_text_header(0), ppt_text_chars(MASTER_TITLE)}));
  file.add(title_master);
  file.add(drawn_slide({FOOTER}));
  file.add(EMPTY_SLIDE);
  const Bytes directory = persist_directory(1, {file.at[1], file.at[2], file.at[3], file.at[4]});
  file.add(directory);
  file.add(ppt_atom(USER_EDIT, Bytes(28, 0)));
  EXPECT_THAT(seen(read(file.stream)),
              ElementsAre(Seen{2, "Bild 1: B", 1, 1}, Seen{0, "b", 1, 2},
                          Seen{2, "Bild 2: A", 2, 3}, Seen{0, "a", 2, 4},
                          Seen{0, "Sidfot AB", 2, 5}));

  // Without a directory that leads anywhere, every container in the stream is a slide.
  const Bytes unresolved =
      concat({Bytes(file.stream.begin(), file.stream.begin() + file.at[5]),
              persist_directory(1, {9'999'999, 9'999'999, 9'999'999, 9'999'999})});
  const auto stream_order = seen(read(unresolved));
  ASSERT_EQ(stream_order.size(), 5u);
  EXPECT_EQ(stream_order.front(), (Seen{2, "Bild 1: Click to edit Master title style", 1, 1}));
  EXPECT_EQ(stream_order.back(), (Seen{2, "Bild 3", 3, 5}));
}

// A save that appends leaves the containers it replaces in the stream: a slide edited
// twice stands there twice and a deleted slide stays, but neither is a slide any more.
TEST(PowerPoint97, ContainersLeftByAnEarlierSaveAreNoSlides) {
  Laid file;
  file.add(document_with_lists({}, concat({group(1, u"Förr", u"x"), group(2, u"B", u"b")})));
  file.add(ppt_slide(std::nullopt, {u"gammal text"}));
  file.add(ppt_slide(std::nullopt, {u"borttagen"}));
  file.add(persist_directory(1, {file.at[1], file.at[2], file.at[0]}));
  file.add(ppt_atom(USER_EDIT, Bytes(28, 0)));
  // The second save: slide 1 rewritten, slide 2 deleted, a new document container.
  file.add(ppt_slide(std::nullopt, {u"ny text"}));
  file.add(document_with_lists({}, group(1, u"Nu", u"y")));
  file.add(persist_directory(1, {file.at[5]}));
  file.add(persist_directory(3, {file.at[6]}));
  file.add(ppt_atom(USER_EDIT, Bytes(28, 0)));
  EXPECT_THAT(seen(read(file.stream)), ElementsAre(Seen{2, "Bild 1: Nu", 1, 1}, Seen{0, "y", 1, 2},
                                                   Seen{0, "ny text", 1, 3}));
}

}  // namespace
}  // namespace tavro
