// The state snapshot over a library of its own with a FakeEngine: the JSON text of a
// fresh data folder, the root and its rules, counts, switches and the failures.
#include "core/index/documents.hpp"
#include "core/status/state_snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/extract/ocr.hpp"
#include "core/models/model_files.hpp"
#include "core/service/runtime_settings.hpp"
#include "core/service/service.hpp"
#include "core/store/settings.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/model_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::Succeeds;

// Checks get_state and state_snapshot_json. The cases cover the exact text for an empty library
// and how the root, folder rules, missing folders, document counts, watch and engine status,
// settings and memories appear. They also cover vision readiness, the replacement of bytes that
// are not UTF-8, and failure when the library cannot be opened. snapshot_of turns a failed
// get_state into an exception carrying the error text, so tests can index the parsed JSON
// directly. StateSnapshotWithRoot builds a root with three folder rules and then removes two of
// the folders, so missing-folder reporting can be checked. count_documents_by_status is tested on
// its own.
json snapshot_of(const Service& service) {
  auto text = get_state(service);
  if (!text) throw std::runtime_error(text.error().text());
  return json::parse(*text);
}

TEST(StateSnapshot, FreshDataFolderIsExactlyThisText) {
  testing::TestLibrary library;
  const auto text = get_state(library.service);
  ASSERT_THAT(text, Succeeds());
  // ocr_available depends on the machine, so the expected text takes its value rather than a
  // literal, and uses it for both ocr and ocr_available.
  const std::string ocr = ocr_available().value() ? "true" : "false";
  // The comparison is on the whole text, so key order, spacing and null versus empty values are
  // all fixed. Memory and update_check default to true, vision to false, and version is part of
  // the text.
  EXPECT_EQ(*text,
            R"({"root":null,"root_available":false,"folders":[],"missing_folders":[],)"
            R"("status_counts":[],"models_ready":false,"ocr":)" +
                ocr + R"(,"vision":false,"vision_ready":false,"ocr_available":)" + ocr +
                R"(,"watch_state":"stopped","watch_message":"","busy":false,)"
                R"("settings":{"llama_dir":null,"models_dir":null,"device":null,"vision":false},)"
                R"("engine":{"embedding":"stopped","generation":"stopped","embedding_device":"",)"
                R"("generation_device":"","message":""},"version":"0.3.0","memory":true,)"
                R"("memory_count":0,"update_check":true})");
}

// Three folders under rot: arkiv included and recursive, borta included and not recursive, and
// privat excluded through a rule written straight to the store.
class StateSnapshotWithRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders exist before the root is set and the rules are made.
    std::filesystem::create_directories(root() / "arkiv");
    std::filesystem::create_directories(root() / "borta");
    std::filesystem::create_directories(root() / "privat");
    ASSERT_THAT(set_root_folder(library_.service, root()), Succeeds());
    ASSERT_THAT(include_folder(library_.service, "arkiv", true), Succeeds());
    ASSERT_THAT(include_folder(library_.service, "borta", false), Succeeds());
    Store store = library_.open();
    // Written for source id 1, the root just set; the snapshot then lists privat with included
    // false and recursive true.
    ASSERT_THAT(upsert_folder_rule(store, 1, "privat", false, true), Succeeds());
    // Deleted after their rules were made: only the included one is missing.
    std::filesystem::remove(root() / "borta");
    std::filesystem::remove(root() / "privat");
  }

  // The root is a subfolder of the temp folder, so a test can delete it completely while the
  // TempDir still stands.
  std::filesystem::path root() const { return folder_ / "rot"; }

  // Declared before library_, so the folder is destroyed after the library.
  testing::TempDir folder_;
  testing::TestLibrary library_;
};

TEST_F(StateSnapshotWithRoot, ShowsRootRulesMissingFoldersCountsWatchAndMemories) {
  {
    Store store = library_.open();
    Database& db = store.db();
    // One queued, two indexed, one error and two orphans; the expected counts leave out the
    // orphans.
    const char* const statuses[] = {"queued", "indexed", "indexed", "error", "orphan", "orphan"};
    int n = 0;
    for (const char* status : statuses) {
      ASSERT_THAT(
          db.execute("INSERT INTO documents(source_id, rel_path, status) VALUES (1, ?1, ?2)",
                     "fil" + std::to_string(++n) + ".txt", status),
          Succeeds());
    }
    // A profile row is added so that profile_id 1 in the memory rows refers to an existing row.
    ASSERT_THAT(db.execute("INSERT INTO embedding_profiles(model, revision, quantization, "
                           "dimensions, normalized) VALUES ('m', 'r', 'q', 2, 1)"),
                Succeeds());
    // The one-byte vector is enough because only the number of rows feeds memory_count.
    for (const char* text : {"Jag heter Eva.", "Min katt heter Sigge."}) {
      ASSERT_THAT(db.execute("INSERT INTO memories(text, profile_id, vector, created_ms, "
                             "last_used_ms) VALUES (?1, 1, x'00', 1, 1)",
                             text),
                  Succeeds());
    }
    // A stored "0" comes back as false for memory and update_check.
    ASSERT_THAT(set_setting(store, "memory_enabled", "0"), Succeeds());
    ASSERT_THAT(set_setting(store, "update_check", "0"), Succeeds());
    ASSERT_THAT(set_setting(store, "device", "Vulkan0"), Succeeds());
  }
  // Watch state, busy flag and engine status are set on the Service and the FakeEngine directly,
  // with no watcher or server running.
  library_.service.watch_status.set(WatchStatus{"active", "Bevakar mappen"});
  library_.service.job_busy = true;
  // The fields are embedding status, generation status, embedding device, generation device and
  // message, as the expected engine object shows.
  library_.engine->set_status({"ready", "error", "Vulkan0", "processorn", "Något gick fel"});

  const json snapshot = snapshot_of(library_.service);
  EXPECT_EQ(snapshot["root"], root().string());
  EXPECT_EQ(snapshot["root_available"], true);
  // borta and privat stay listed although their folders are gone; only the included borta counts
  // as missing.
  EXPECT_EQ(snapshot["folders"],
            json::parse(R"([{"relative_path":"arkiv","included":true,"recursive":true},)"
                        R"({"relative_path":"borta","included":true,"recursive":false},)"
                        R"({"relative_path":"privat","included":false,"recursive":true}])"));
  EXPECT_EQ(snapshot["missing_folders"], json::parse(R"(["borta"])"));
  // Orphans never counted; statuses in byte order.
  EXPECT_EQ(snapshot["status_counts"], json::parse(R"([["error",1],["indexed",2],["queued",1]])"));
  EXPECT_EQ(snapshot["watch_state"], "active");
  EXPECT_EQ(snapshot["watch_message"], "Bevakar mappen");
  EXPECT_EQ(snapshot["busy"], true);
  EXPECT_EQ(snapshot["settings"]["device"], "Vulkan0");
  EXPECT_EQ(snapshot["engine"],
            json::parse(R"({"embedding":"ready","generation":"error","embedding_device":"Vulkan0",)"
                        R"("generation_device":"processorn","message":"Något gick fel"})"));
  EXPECT_EQ(snapshot["memory"], false);
  EXPECT_EQ(snapshot["memory_count"], 2);
  EXPECT_EQ(snapshot["update_check"], false);
}

TEST_F(StateSnapshotWithRoot, RootThatIsGoneIsListedUnavailableWithItsRules) {
  // Deleting the whole root makes root_available false and keeps all three rules, and
  // missing_folders comes back empty instead of listing every folder.
  std::filesystem::remove_all(root());
  const json snapshot = snapshot_of(library_.service);
  EXPECT_EQ(snapshot["root"], root().string());
  EXPECT_EQ(snapshot["root_available"], false);
  EXPECT_EQ(snapshot["folders"].size(), 3u);
  EXPECT_EQ(snapshot["missing_folders"], json::array());
}

// vision follows the setting, vision_ready whether a projector is ready in the default models
// folder, and models_ready needs the model files; each turns true only when its own files appear.
TEST(StateSnapshot, VisionSwitchAndProjectorAreSeparate) {
  testing::TestLibrary library;
  {
    Store store = library.open();
    ASSERT_THAT(set_setting(store, "vision", "1"), Succeeds());
  }
  json snapshot = snapshot_of(library.service);
  EXPECT_EQ(snapshot["vision"], true);
  EXPECT_EQ(snapshot["vision_ready"], false);
  EXPECT_EQ(snapshot["settings"]["vision"], true);

  testing::make_ready_vision_projector(default_models_folder(library.service));
  snapshot = snapshot_of(library.service);
  EXPECT_EQ(snapshot["vision_ready"], true);
  EXPECT_EQ(snapshot["models_ready"], false);  // the projector is optional

  testing::make_ready_model_files(default_models_folder(library.service));
  EXPECT_EQ(snapshot_of(library.service)["models_ready"], true);
}

TEST(StateSnapshot, TextThatIsNotUtf8IsReplacedInTheJson) {
  // Built by hand and serialized directly: the lone 0xFF byte is not valid UTF-8 and must come out
  // as U+FFFD (EF BF BD) so the text still parses.
  StateSnapshot snapshot;
  snapshot.watch_message = "fel i \xff";
  snapshot.status_counts = {{"indexed", 3}};
  const json parsed = json::parse(state_snapshot_json(snapshot));
  EXPECT_EQ(parsed["watch_message"], "fel i \xEF\xBF\xBD");
  EXPECT_EQ(parsed["status_counts"], json::parse(R"([["indexed",3]])"));
}

TEST(StateSnapshot, FailsWhenTheLibraryCannotBeOpened) {
  testing::TempDir data;
  auto engine = std::make_shared<testing::FakeEngine>();
  // The saknas subfolder does not exist, so the library cannot be opened there; both calls must
  // return an error rather than throw.
  const Service service(data / "saknas" / "library.sqlite", engine);
  EXPECT_FALSE(build_state_snapshot(service).has_value());
  EXPECT_FALSE(get_state(service).has_value());
}

TEST(CountDocumentsByStatus, SkipsOrphansAndOrdersByStatus) {
  testing::TestLibrary library;
  std::filesystem::create_directories(library.data / "rot");
  // Setting the root creates source 1, which the document rows refer to.
  ASSERT_THAT(set_root_folder(library.service, library.data / "rot"), Succeeds());
  Store store = library.open();
  int n = 0;
  // Two unsupported, one orphan and one queued become queued 1 and unsupported 2, with the orphan
  // dropped and the rest ordered by status text.
  for (const char* status : {"unsupported", "orphan", "queued", "unsupported"}) {
    ASSERT_THAT(
        store.db().execute("INSERT INTO documents(source_id, rel_path, status) VALUES (1, ?1, ?2)",
                           "f" + std::to_string(++n), status),
        Succeeds());
  }
  const auto counts = count_documents_by_status(store);
  ASSERT_THAT(counts, Succeeds());
  EXPECT_THAT(*counts, ElementsAre(std::pair<std::string, std::int64_t>{"queued", 1},
                                   std::pair<std::string, std::int64_t>{"unsupported", 2}));
}

}  // namespace
}  // namespace tavro
