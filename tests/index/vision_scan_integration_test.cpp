// The scan job with image description on, as the program runs it: the LocalEngine
// starts the stand-in model server for embeddings and, with the vision projector, for
// the descriptions; the pass takes its describer from the settings and the projector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/service/local_engine.hpp"
#include "core/store/settings.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/model_files.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/refusing_spawner.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Succeeds;

// Each test gets its own StandinServer, data folder and scan root, plus the LocalEngine and
// Service that SetUp builds over them. Because engine_ is declared before service_, the Service is
// destroyed while the engine it shares still exists.
class VisionScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vision projector goes into the models folder before the engine is configured, because
    // the pass derives its describer from the settings together with that projector.
    testing::make_ready_vision_projector(standin_.models_dir());
    EngineLimits limits;
    // Each model server the engine spawns, for embeddings and for generation, is given up to 20
    // seconds to start.
    limits.embedding_start = 20s;
    limits.generation_start = 20s;
    engine_ = std::make_shared<LocalEngine>(standin_.temp_dir(), standin_.logs_dir(), limits);
    engine_->configure(Settings{standin_.program().parent_path().string(),
                                standin_.models_dir().string(), std::nullopt, true});
    // The library database lives in data_ rather than in the scanned root, so the walk of root_
    // only sees the two files written below.
    service_ = std::make_unique<Service>(data_ / "library.sqlite", engine_, 0ms);

    std::ofstream(root_ / "rapport.md") << "# Rapport\n\nFörsäljningen ökade under våren.\n";
    const std::string png(400, 'x');  // never decoded here: OCR is off
    // The file is written in binary mode so exactly 400 bytes reach the disk; the expected
    // description in the first test quotes that size.
    std::ofstream(root_ / "diagram.png", std::ios::binary) << png;
    ASSERT_THAT(set_root_folder(*service_, root_.path()), Succeeds());
    auto store = open_store(*service_);
    ASSERT_THAT(store, Succeeds());
    // With OCR off, only the vision pass can give the picture any text; if vision is off as well,
    // the picture ends up unsupported.
    ASSERT_THAT(set_setting(*store, "ocr", "0"), Succeeds());
    ASSERT_THAT(set_setting(*store, "models_dir", standin_.models_dir().string()), Succeeds());
  }

  // Writes the vision flag through a fresh store handle; tests call this before scan_and_index,
  // which is where the setting is read.
  void set_vision(const char* value) {
    auto store = open_store(*service_);
    ASSERT_THAT(store, Succeeds());
    ASSERT_THAT(set_setting(*store, "vision", value), Succeeds());
  }

  // Text and locator of every chunk of `rel_path`, in order.
  std::vector<std::pair<std::string, json>> chunks_of(const std::string& rel_path) {
    std::vector<std::pair<std::string, json>> chunks;
    auto store = open_store(*service_);
    EXPECT_THAT(store, Succeeds());
    auto stmt = store->db().prepare(
        "SELECT c.text, c.locator_json FROM chunks c JOIN documents d ON d.id = c.document_id "
        "WHERE d.rel_path = ?1 ORDER BY c.ordinal");
    EXPECT_THAT(stmt, Succeeds());
    stmt->bind(1, rel_path);
    // value_or(false) ends the loop on a step error as well as at the last row, so a failing query
    // gives a shorter list instead of looping.
    while (stmt->step().value_or(false)) {
      // The locator is parsed into json so that tests can read its "vision" and "ocr" flags
      // directly.
      chunks.emplace_back(stmt->column_text(0), json::parse(stmt->column_text(1)));
    }
    return chunks;
  }

  testing::StandinServer standin_;
  testing::TempDir data_;
  testing::TempDir root_;
  std::shared_ptr<LocalEngine> engine_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
};

TEST_F(VisionScan, DescriptionIsStoredAsAChunkMarkedVision) {
  set_vision("1");
  ASSERT_THAT(scan_and_index(*service_, EventSink(app_), {}), Succeeds());

  testing::LibraryRows rows(*service_);
  EXPECT_EQ(rows.document("diagram.png")->status, "indexed");
  const auto picture = chunks_of("diagram.png");
  ASSERT_EQ(picture.size(), 1u);
  // The description names the media type and the byte count, which shows that the picture's own
  // bytes and type reached the model's answer.
  EXPECT_THAT(picture[0].first,
              ::testing::HasSubstr("Beskrivning av bild: Bilden (image/png, 400 byte) visar ett "
                                   "testmotiv med texten TESTBILD."));
  // The stored locator marks this chunk as coming from vision and not from OCR.
  EXPECT_EQ(picture[0].second["vision"], true);
  EXPECT_EQ(picture[0].second["ocr"], false);

  const auto text = chunks_of("rapport.md");
  ASSERT_FALSE(text.empty());
  // None of the markdown file's chunks carry the vision flag, so the flag belongs only to
  // described images.
  for (const auto& [chunk, locator] : text) EXPECT_EQ(locator["vision"], false) << chunk;
}

TEST_F(VisionScan, WithVisionOffTheImageIsNotDescribed) {
  set_vision("0");
  ASSERT_THAT(scan_and_index(*service_, EventSink(app_), {}), Succeeds());

  testing::LibraryRows rows(*service_);
  EXPECT_EQ(rows.document("diagram.png")->status, "unsupported");
  EXPECT_EQ(rows.document("diagram.png")->error,
            "OCR är avstängd; slå på den i inställningarna för att läsa text ur bilder");
  // No request reached the chat completions endpoint, which the description path uses, so the
  // picture was never sent to the model.
  EXPECT_TRUE(standin_.requests_to("/v1/chat/completions").empty());
}

// The answering model not started for this process's shortage says nothing of the
// picture: the pass ends with the shortage's text and the picture's row stays queued,
// not unsupported; once the model starts, the picture is described.
TEST_F(VisionScan, APictureWhoseModelCannotStartStaysQueued) {
  set_vision("1");
  std::atomic<bool> refusing{true};
  // Only spawn requests whose arguments contain "--reasoning" are refused with EAGAIN, and only
  // while refusing is true; every other start goes through. The test clears the flag later for the
  // second scan.
  testing::RefusingSpawner spawner(EAGAIN, [&](const platform::SpawnRequest& request) {
    return refusing && std::ranges::find(request.args, "--reasoning") != request.args.end();
  });
  EngineLimits limits;
  limits.embedding_start = 20s;
  limits.generation_start = 20s;
  auto engine =
      std::make_shared<LocalEngine>(standin_.temp_dir(), standin_.logs_dir(), limits, spawner);
  engine->configure(Settings{standin_.program().parent_path().string(),
                             standin_.models_dir().string(), std::nullopt, true});
  Service service(data_ / "library.sqlite", engine, 0ms);

  // The scan as a whole fails with the shortage message instead of marking the picture
  // unsupported.
  EXPECT_THAT(scan_and_index(service, EventSink(app_), {}),
              testing::HasErrorText("programmet har slut på resurser just nu: kunde inte starta "
                                    "fler trådar eller processer (felkod 11); inget ändrades, "
                                    "försök igen om en stund"));
  testing::LibraryRows rows(service);
  // Because the row is still queued and its error is empty, the next scan picks the picture up
  // again.
  EXPECT_EQ(rows.document("diagram.png")->status, "queued");
  EXPECT_EQ(rows.document("diagram.png")->error, "");
  // Exactly one refusal: once the first start failed for a shortage, the pass did not try again.
  EXPECT_EQ(spawner.refusals(), 1);

  refusing = false;
  ASSERT_THAT(scan_and_index(service, EventSink(app_), {}), Succeeds());
  EXPECT_EQ(rows.document("diagram.png")->status, "indexed");
  EXPECT_EQ(rows.document("rapport.md")->status, "indexed");
}

}  // namespace
}  // namespace tavro
