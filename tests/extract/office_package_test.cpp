// Package access shared by the office readers: entry and size limits on archives made
// in code, attribute and text helpers, and relationships.
#include "core/extract/office_package.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/zip_writer.hpp"

namespace tavro {
namespace {

using platform::XmlEvent;
using platform::XmlReader;
using testing::make_zip;
using testing::patch_declared_size;
using testing::ZipPart;

// The package borrows `bytes`, which must outlive it.
OfficePackage open(const Bytes& bytes) {
  // The format name given here goes into the error texts, as the PPTX and OpenDocument cases below
  // show.
  auto package = open_zip_package(bytes, "DOCX");
  EXPECT_TRUE(package) << package.error();
  return std::move(*package);
}

std::vector<ZipPart> entries(std::size_t count) {
  std::vector<ZipPart> parts;
  for (std::size_t i = 0; i < count; ++i) parts.push_back({"f" + std::to_string(i), ""});
  return parts;
}

TEST(OfficePackage, EntryLimitAndInvalidArchives) {
  // The entry limit is inclusive: 20,000 entries open, 20,001 are refused.
  EXPECT_TRUE(open_zip_package(make_zip(entries(20'000), false), "DOCX"));
  EXPECT_EQ(open_zip_package(make_zip(entries(20'001), false), "DOCX").error(),
            "arkivet innehåller orimligt många filer");
  // Starting with the local-header signature is not enough to be an archive.
  const std::string not_zip = "PK\3\4 inte ett arkiv";
  EXPECT_EQ(
      open_zip_package(
          ByteSpan(reinterpret_cast<const std::uint8_t*>(not_zip.data()), not_zip.size()), "PPTX")
          .error(),
      "filen är inte ett giltigt PPTX-dokument (skadad eller lösenordsskyddad)");
  EXPECT_EQ(open_zip_package(Bytes(1000, 0), "OpenDocument").error(),
            "filen är inte ett giltigt OpenDocument-dokument (skadad eller lösenordsskyddad)");
}

TEST(OfficePackage, MissingPartIsAbsentNotAFailure) {
  const Bytes bytes = make_zip({{"word/document.xml", "<w:document/>"}});
  auto package = open(bytes);
  // An absent part is a success holding nullopt, and part names are matched with case.
  EXPECT_EQ(read_zip_part(package, "word/styles.xml").value(), std::nullopt);
  EXPECT_EQ(read_zip_part(package, "Word/document.xml").value(), std::nullopt);
  EXPECT_EQ(read_zip_part(package, "word/document.xml").value(), "<w:document/>");
}

TEST(OfficePackage, PartSizeLimits) {
  // A part of exactly MAX_PART_BYTES is still read: the limit is inclusive.
  const std::string limit(MAX_PART_BYTES, 'a');
  const Bytes bytes = make_zip({{"precis.xml", limit}});
  auto package = open(bytes);
  const auto read = read_zip_part(package, "precis.xml");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size(), MAX_PART_BYTES);

  // Declaring one byte too many is refused before a byte is inflated: the part's data
  // are damaged, and reading them would fail otherwise.
  Bytes lying = make_zip({{"over.xml", std::string(100'000, 'x')}});
  // The first entry's data start after the 30-byte local header, its file name and its extra
  // field. Their lengths are the little-endian 16-bit values at offsets 26 and 28.
  const std::size_t data = 30 + (lying[26] | lying[27] << 8) + (lying[28] | lying[29] << 8);
  // Flipping eight bytes of the compressed data makes inflation fail, which the next read shows.
  for (std::size_t i = data + 4; i < data + 12; ++i) lying[i] ^= 0x5A;
  auto damaged = open(lying);
  const auto failed = read_zip_part(damaged, "over.xml");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "kunde inte läsa over.xml: komprimerade data är skadade: Zlib error: "
            "data error");
  // With a declared size of limit + 1, the read is refused and bytes_read stays 0, so the damaged
  // data are never inflated.
  patch_declared_size(lying, "over.xml", MAX_PART_BYTES + 1);
  auto declared = open(lying);
  EXPECT_EQ(read_zip_part(declared, "over.xml").error(), ARCHIVE_BOMB_TEXT);
  EXPECT_EQ(declared.bytes_read, 0u);

  // A part that declares 1 000 bytes and inflates past the limit is cut at limit + 1.
  Bytes bomb = make_zip({{"bomb.xml", limit + "bb"}});
  patch_declared_size(bomb, "bomb.xml", 1000);
  auto inflating = open(bomb);
  EXPECT_EQ(read_zip_part(inflating, "bomb.xml").error(), ARCHIVE_BOMB_TEXT);
  // Inflation stops at the first byte past the limit, which bytes_read records.
  EXPECT_EQ(inflating.bytes_read, MAX_PART_BYTES + 1);
}

TEST(OfficePackage, PartsTogetherHaveABudget) {
  // Four parts at the limit are 256 MiB; the fifth read is refused before inflating.
  const Bytes bytes = make_zip({{"stor.xml", std::string(MAX_PART_BYTES, ' ')}});
  auto package = open(bytes);
  // Each read counts toward the package's budget, even when it is the same part again.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(read_zip_part(package, "stor.xml"));
  }
  EXPECT_EQ(read_zip_part(package, "stor.xml").error(), ARCHIVE_BOMB_TEXT);
}

// The first element event of `xml`.
template <class F>
void with_element(std::string_view xml, F&& check) {
  // ASSERT_TRUE in a helper returns only from the helper; check runs only when an event was read.
  XmlReader reader(xml);
  const auto event = reader.next();
  ASSERT_TRUE(event);
  check(*event);
}

TEST(OfficePackage, AttributesByLocalName) {
  struct Case {
    const char* xml;
    const char* name;
    std::optional<std::string> expected;
  };
  // Attributes are found by local name whatever their prefix, and the name is matched with case.
  // Entities in the value are decoded. A value holding an unknown entity such as &nbsp; is treated
  // as absent, so the search goes on to "y:v".
  const Case cases[] = {
      {"<w:pStyle w:val=\"Rubrik1\"/>", "val", "Rubrik1"},
      {"<pStyle val=\"x\"/>", "val", "x"},
      {"<a:blip r:embed=\"rId5\"/>", "embed", "rId5"},
      {"<Relationship Id=\"rId1\"/>", "Id", "rId1"},
      {"<sldId xmlns:r=\"u\" r:id=\"rId7\"/>", "id", "rId7"},
      {"<a v=\"a&amp;b\"/>", "v", "a&b"},
      {"<a v=\"&nbsp;\"/>", "v", std::nullopt},
      {"<a x:v=\"&nbsp;\" y:v=\"andra\"/>", "v", "andra"},
      {"<a val=\"x\"/>", "Val", std::nullopt},
      {"<a/>", "val", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    with_element(c.xml,
                 [&](const XmlEvent& e) { EXPECT_EQ(xml_attribute(e, c.name), c.expected); });
  }
  // The local name is what follows the last colon, or the whole name when there is none.
  EXPECT_EQ(xml_local_name("w:p"), "p");
  EXPECT_EQ(xml_local_name("a:b:c"), "c");
  EXPECT_EQ(xml_local_name("p"), "p");
}

TEST(OfficePackage, TextOfEvents) {
  struct Case {
    const char* xml;  // the event is the second one, after "<a>"
    std::optional<std::string> expected;
  };
  // CR LF and lone CR become LF, and the five named entities and numeric references are decoded.
  // An unknown entity, a zero reference or a malformed reference gives an empty string. CDATA,
  // comments and elements are not text events and give nullopt.
  const Case cases[] = {
      {"<a>rad\r\nnästa\rsista", "rad\nnästa\nsista"},
      {"<a>&amp;", "&"},
      {"<a>&lt;", "<"},
      {"<a>&gt;", ">"},
      {"<a>&quot;", "\""},
      {"<a>&apos;", "'"},
      {"<a>&#x41;", "A"},
      {"<a>&#228;", "ä"},
      {"<a>&nbsp;", ""},
      {"<a>&#x0;", ""},
      {"<a>&#xZZ;", ""},
      {"<a><![CDATA[x]]>", std::nullopt},
      {"<a><!-- x -->", std::nullopt},
      {"<a><b/>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    XmlReader reader(c.xml);
    // This first event is the opening "<a>"; the text event under test comes second.
    ASSERT_TRUE(reader.next());
    const auto event = reader.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(xml_text(*event), c.expected);
  }
}

TEST(OfficePackage, Relationships) {
  const std::string rels =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"x\">"
      "<Relationship Id=\"rId1\" Type=\"t/slide\" Target=\"slides/slide1.xml\"/>"
      "<Relationship Id=\"rId2\" Target=\"första.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"t/b\" Target=\"andra.xml\"/>"
      "<Relationship Type=\"t/c\" Target=\"utan-id.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"t/d\"/>"
      "</Relationships>";
  const RelationshipMap map = parse_relationships(rels);
  // A later duplicate Id replaces the earlier one ("andra.xml"). An entry without an Id or a
  // Target is skipped, and a missing Type is left empty.
  EXPECT_EQ(map, (RelationshipMap{{"rId1", {"slides/slide1.xml", "t/slide"}},
                                  {"rId2", {"andra.xml", "t/b"}}}));
  EXPECT_TRUE(parse_relationships(std::nullopt).empty());
  const RelationshipMap cut =
      parse_relationships(std::string("<Relationships><Relationship Id=\"a\" Target=\"x\"/></Wrong>"
                                      "<Relationship Id=\"b\" Target=\"y\"/>"));
  // Reading stops at the mismatched end tag, keeping only the relationships before it.
  EXPECT_EQ(cut, (RelationshipMap{{"a", {"x", ""}}}));
}

TEST(OfficePackage, RelationshipTargets) {
  struct Case {
    const char* base;
    const char* target;
    const char* expected;
  };
  // A target resolves against base, and "../" climbs one level. A leading "/" starts at the
  // package root, while climbing above the root is dropped. "./" and "//" collapse, but ".." after
  // a leading "/" stays as written.
  const Case cases[] = {
      {"ppt/slides", "../notesSlides/notesSlide1.xml", "ppt/notesSlides/notesSlide1.xml"},
      {"ppt", "slides/slide1.xml", "ppt/slides/slide1.xml"},
      {"ppt", "/ppt/slides/slide2.xml", "ppt/slides/slide2.xml"},
      {"ppt", "../../../x.xml", "x.xml"},
      {"ppt", "./slides//slide3.xml", "ppt/slides/slide3.xml"},
      {"ppt", "/ppt/../x.xml", "ppt/../x.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(resolve_relationship_target(c.base, c.target), c.expected);
  }
}

TEST(OfficePackage, AFaultEscapingAReaderBecomesUnreadable) {
  const auto throwing = [](ByteSpan, std::string_view) -> ExtractResult {
    throw std::length_error("vector");
  };
  // read_guarded catches what the reader throws and returns an unreadable error with a fixed text.
  EXPECT_EQ(read_guarded(throwing, {}, "reserv").error(),
            unreadable("filen kunde inte läsas (oväntat fel i läsaren)"));
}

}  // namespace
}  // namespace tavro
