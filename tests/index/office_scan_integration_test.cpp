// Office documents through the scan-and-index job: generated Word, PowerPoint and
// OpenDocument files in a root folder, the real embedding client against the stand-in
// model server, and what ends up in the documents and chunks tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "core/index/scan.hpp"
#include "core/store/settings.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/standin_scan.hpp"
#include "tests/support/zip_writer.hpp"

namespace tavro {
namespace {

using ::testing::Contains;
using testing::Succeeds;

// Builds on StandinScanTest: run scans with a default EventSink and empty seams, and chunks reads
// one joined text column per chunk of a document.
class OfficeScan : public testing::StandinScanTest {
 protected:
  ServiceResult<void> run() { return scan_and_index(library_.service, EventSink(), {}); }

  // "heading path | locator" of every chunk of the document, in order.
  std::vector<std::string> chunks(std::string_view rel) {
    // SQL's || joins the heading path and locator JSON into the "heading | locator" lines that the
    // cases below compare against.
    return chunk_column(rel, "c.heading_path || ' | ' || c.locator_json");
  }
};

// Enough text under the first heading for the next heading to start a chunk.
const std::string LONG = [] {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Pumpen startas med den gröna knappen. ";
  return text;
}();

Bytes docx() {
  return testing::make_zip(
      {{"word/document.xml",
        "<w:document xmlns:w=\"w\"><w:body>"
        "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Pumpens "
        "handbok</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>" +
            std::string(80, ' ') + LONG +
            "</w:t></w:r></w:p>"
            "<w:p><w:pPr><w:pStyle "
            "w:val=\"Heading2\"/></w:pPr><w:r><w:t>Underhåll</w:t></w:r></w:p>"
            "<w:p><w:r><w:t>Byt filtret varje vår.</w:t></w:r></w:p></w:body></w:document>"}});
}

// A two-slide PPTX: presentation.xml lists slide ids a and b, the relationships file maps them to
// slide1.xml and slide2.xml, and each slide has a title placeholder and a text shape. The case
// below expects the title "Bild 1: Resultat" and page 2 for the second slide's chunk.
Bytes pptx() {
  const auto slide = [](const std::string& title, const std::string& text) {
    return "<p:sld><p:sp><p:nvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:txBody>"
           "<a:p><a:r><a:t>" +
           title +
           "</a:t></a:r></a:p></p:txBody></p:sp><p:sp><p:txBody><a:p>"
           "<a:r><a:t>" +
           text + "</a:t></a:r></a:p></p:txBody></p:sp></p:sld>";
  };
  return testing::make_zip(
      {{"ppt/presentation.xml",
        "<p:presentation><p:sldIdLst><p:sldId r:id=\"a\"/><p:sldId r:id=\"b\"/></p:sldIdLst>"
        "</p:presentation>"},
       {"ppt/_rels/presentation.xml.rels",
        "<Relationships><Relationship Id=\"a\" Target=\"slides/slide1.xml\"/>"
        "<Relationship Id=\"b\" Target=\"slides/slide2.xml\"/></Relationships>"},
       {"ppt/slides/slide1.xml", slide("Resultat", "Försäljningen ökade under året.")},
       {"ppt/slides/slide2.xml", slide("Plan", "Nästa år öppnar vi i Umeå.")}});
}

// Wraps a body into content.xml, the only zip entry the ODT and ODP cases use.
Bytes odf(const std::string& body) {
  return testing::make_zip({{"content.xml", "<office:document-content><office:body>" + body +
                                                "</office:body></office:document-content>"}});
}

TEST_F(OfficeScan, OfficeFilesAreIndexedWithTitlesHeadingsAndPages) {
  write("handbok.docx", docx());
  write("rapport.pptx", pptx());
  write("text.odt", odf("<office:text><text:h text:outline-level=\"1\">Avtalet</text:h>"
                        "<text:p>Avtalet gäller från januari.</text:p></office:text>"));
  // The first page has a title frame and the second has none; the case below expects the title
  // "bilder" and the second page's chunk under "Bild 2" with page 2.
  write("bilder.odp",
        odf("<office:presentation><draw:page draw:name=\"a\"><draw:frame "
            "presentation:class=\"title\">"
            "<draw:text-box><text:p>Mål</text:p></draw:text-box></draw:frame></draw:page>"
            "<draw:page draw:name=\"b\"><draw:frame><draw:text-box><text:p>Vi når målet i maj."
            "</text:p></draw:text-box></draw:frame></draw:page></office:presentation>"));
  // 2,000 bytes of 'x' are not a zip, so the row must end as an error with the DOCX reader's
  // message.
  write("trasig.docx", Bytes(2'000, 'x'));
  ASSERT_THAT(run(), Succeeds());

  struct Case {
    const char* file;
    const char* title;
    const char* chunk;  // one of its chunks: heading path | locator
  };
  const Case cases[] = {
      {"handbok.docx", "Pumpens handbok",
       R"(Pumpens handbok > Underhåll | {"line_end":4,"line_start":3,"ocr":false,"page":null,"paragraphs":true,"vision":false})"},
      {"rapport.pptx", "Bild 1: Resultat",
       R"(Bild 2: Plan | {"line_end":4,"line_start":3,"ocr":false,"page":2,"paragraphs":true,"vision":false})"},
      {"text.odt", "Avtalet",
       R"(Avtalet | {"line_end":2,"line_start":1,"ocr":false,"page":null,"paragraphs":true,"vision":false})"},
      {"bilder.odp", "bilder",
       R"(Bild 2 | {"line_end":2,"line_start":2,"ocr":false,"page":2,"paragraphs":true,"vision":false})"},
  };
  // Contains needs only the listed line among the chunks, so other chunks of the same document do
  // not fail the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto row = rows_.document(c.file);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "indexed");
    EXPECT_EQ(row->title, c.title);
    EXPECT_THAT(chunks(c.file), Contains(c.chunk));
  }
  const auto damaged = rows_.document("trasig.docx");
  EXPECT_EQ(damaged->status, "error");
  EXPECT_EQ(damaged->error,
            "dokumentet kan inte läsas: filen är inte ett giltigt DOCX-dokument (skadad eller "
            "lösenordsskyddad)");
}

TEST_F(OfficeScan, UnsupportedMediaTypeRowIsRequeuedAfterReaderArrives) {
  const Bytes bytes = docx();
  write("gammal.docx", bytes);
  {
    Store store = library_.open();
    const std::int64_t source = current_source(store).value();
    // The row is stored as an error refusing the DOCX media type, sized like the written bytes and
    // timed with MTIME × 1000, so the scan sees a known, unchanged file.
    ASSERT_TRUE(store.db().execute(
        "INSERT INTO documents(source_id, rel_path, media_type, size, mtime, status, error) "
        "VALUES (?1, 'gammal.docx', "
        "'application/vnd.openxmlformats-officedocument.wordprocessingml.document', ?2, ?3, "
        "'error', 'mediatypen "
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document stöds inte')",
        source, static_cast<std::int64_t>(bytes.size()), MTIME * 1000));
  }
  // Reading it again gives the title from the Heading1 paragraph, showing that the stored refusal
  // alone sent the row back to be read.
  ASSERT_THAT(run(), Succeeds());
  const auto row = rows_.document("gammal.docx");
  EXPECT_EQ(row->status, "indexed");
  EXPECT_EQ(row->title, "Pumpens handbok");
}

}  // namespace
}  // namespace tavro
