// The scan job over Word and PowerPoint 97-2003 files, end to end against the stand-in
// model server: both read and indexed with the .ppt's slides as pages, a broken .doc as
// an error with the reader's text, and a row refused for its media type before these
// readers existed read at the next scan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "tests/support/legacy_builders.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/recording_sleeper.hpp"
#include "tests/support/standin_scan.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::Succeeds;

class LegacyScan : public testing::StandinScanTest {
 protected:
  ServiceResult<void> run() { return scan_and_index(library_.service, sink_, seams_); }

  // The locators of a document's chunks, in order.
  std::vector<std::string> locators_of(std::string_view rel) {
    return chunk_column(rel, "c.locator_json");
  }

  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  EventSink sink_{app_};
  testing::RecordingSleeper sleeper_;
  JobSeams seams_{sleeper_.sleeper(), nullptr, nullptr};
};

TEST_F(LegacyScan, WordAndPowerPointFilesAreIndexed) {
  write("brev.doc", testing::build_word_file(u"Hyran för lokalen höjs i april.\rMvh Eva\r"));
  // Many lines per slide, so a deck gives more than one chunk.
  std::vector<testing::PptSlide> slides;
  for (int s = 0; s < 3; ++s) {
    std::vector<std::u16string> lines;
    for (int k = 0; k < 40; ++k)
      lines.push_back(u"Budgeten för kvartalet ses över noga rad " +
                      std::u16string(1, char16_t(u'a' + k % 26)));
    slides.push_back({u"Rubrik", lines});
  }
  write("bilder.ppt", testing::build_ppt_file(testing::build_ppt_stream(slides)));
  write("trasig.doc", Bytes{'P', 'K', 3, 4, 0, 0});
  ASSERT_THAT(run(), Succeeds());

  for (const char* rel : {"brev.doc", "bilder.ppt"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(rows_.document(rel)->status, "indexed");
    EXPECT_EQ(rows_.document(rel)->error, "");
    EXPECT_GT(rows_.chunks_of(rel), 0);
  }
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'lokalen'"), 1);
  EXPECT_EQ(rows_.document("bilder.ppt")->title, "bilder");
  const auto slide_locators = locators_of("bilder.ppt");
  ASSERT_GT(slide_locators.size(), 1u);
  for (const auto& locator : slide_locators)
    EXPECT_THAT(locator, ::testing::HasSubstr("\"page\":"));
  EXPECT_THAT(slide_locators.front(), ::testing::HasSubstr("\"page\":1,"));
  EXPECT_THAT(slide_locators.back(), ::testing::HasSubstr("\"page\":3,"));
  for (const auto& locator : locators_of("brev.doc")) {
    EXPECT_THAT(locator, ::testing::HasSubstr("\"page\":null"));
  }

  EXPECT_EQ(rows_.document("trasig.doc")->status, "error");
  EXPECT_EQ(rows_.document("trasig.doc")->error,
            "dokumentet kan inte läsas: filen är inte ett giltigt äldre Office-dokument "
            "(skadat eller fel format)");
}

TEST_F(LegacyScan, ARowRefusedForItsMediaTypeIsReadAtTheNextScan) {
  const Bytes doc = testing::build_word_file(u"Protokoll från styrelsemötet.\r");
  write("protokoll.doc", doc);
  {
    auto db = library_.open();
    const std::int64_t source = current_source(db).value();
    ASSERT_TRUE(db.db().execute(
        "INSERT INTO documents(source_id, rel_path, media_type, size, mtime, status, error) "
        "VALUES (?1, 'protokoll.doc', 'application/msword', ?2, ?3, 'error', "
        "'mediatypen application/msword stöds inte')",
        source, static_cast<std::int64_t>(doc.size()), std::int64_t{1'700'000'000'000}));
  }
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(rows_.document("protokoll.doc")->status, "indexed");
  EXPECT_EQ(rows_.document("protokoll.doc")->error, "");
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'styrelsemötet'"),
            1);
}

}  // namespace
}  // namespace tavro
