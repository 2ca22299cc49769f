/*
 * Checks build_models_status, check_vision_model and models_status_json against model files laid
 * out under a test library's data folder. Each test makes files through the test helpers, and
 * sometimes points the models_dir setting elsewhere. It then reads what the service reports: each
 * model's state, the bytes still owed by required models, readiness and the folder used. One test
 * injects failing file looks to tell a resource shortage, which must surface as an error, from a
 * file's own fault, which still yields a status that is not ready.
 */
#include "core/models/models_status.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "core/status/state_snapshot.hpp"
#include "core/store/settings.hpp"
#include "tests/support/failing_looks.hpp"
#include "tests/support/library.hpp"
#include "tests/support/model_files.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

// REQUIRED_SIZE is the sum of the two required models' sizes, and the optional projector is not
// part of it.
constexpr std::uint64_t GEMMA_SIZE = 5154941280;
constexpr std::uint64_t REQUIRED_SIZE = GEMMA_SIZE + 639150592;

// Throwing with the error's text ends a failing test with a readable message instead of
// dereferencing an error.
ModelsStatus status_or_fail(const Service& service) {
  auto status = build_models_status(service);
  if (!status) throw std::runtime_error(status.error().text());
  return *std::move(status);
}

// The manifest is built once and kept for the process, so the returned reference stays valid
// across calls.
const ModelEntry& entry(std::string_view id) {
  static const Manifest manifest = builtin_manifest();
  return *std::ranges::find(manifest.models, id, &ModelEntry::id);
}

// Leaves an unfinished download of exactly size bytes where the status looks for one.
void make_part_file(const fs::path& models_dir, const ModelEntry& model, std::uint64_t size) {
  const fs::path part = part_file_path(models_dir, model.file);
  fs::create_directories(part.parent_path());
  { std::ofstream created(part); }
  // Resizing an empty file sets its length without writing any data, even for sizes past the
  // model's own.
  fs::resize_file(part, size);
}

TEST(ModelsStatus, NoModelsFolderOwesBothRequiredFiles) {
  testing::TestLibrary library;
  const ModelsStatus status = status_or_fail(library.service);
  EXPECT_EQ(status.dir, (library.data / "models").string());
  EXPECT_FALSE(status.ready);
  // With nothing on disk both totals equal REQUIRED_SIZE (5154941280 + 639150592 = 5794091872), so
  // the optional projector adds nothing to what is owed.
  EXPECT_EQ(status.remaining_bytes, 5794091872u);
  EXPECT_EQ(status.total_bytes, 5794091872u);
  EXPECT_GT(status.free_bytes, 0u);
  ASSERT_EQ(status.models.size(), 3u);
  for (const ModelStatus& model : status.models) EXPECT_EQ(model.state, ModelState::Missing);
}

TEST(ModelsStatus, PartFilesCountAgainstWhatRemains) {
  testing::TestLibrary library;
  const fs::path models = library.data / "models";
  make_part_file(models, entry("gemma-4-e4b"), 1000);
  // Past its size: the entry owes nothing, and the sum does not wrap.
  make_part_file(models, entry("qwen3-embedding"), 639150592 + 10);
  const ModelsStatus status = status_or_fail(library.service);
  EXPECT_EQ(status.models[0].state, ModelState::Partial);
  // partial_bytes reports the part file's length as found, even past the model's size.
  EXPECT_EQ(status.models[0].partial_bytes, 1000u);
  EXPECT_EQ(status.models[1].partial_bytes, 639150592u + 10);
  EXPECT_EQ(status.remaining_bytes, GEMMA_SIZE - 1000);
  EXPECT_FALSE(status.ready);
}

TEST(ModelsStatus, ReadyWithoutTheOptionalProjector) {
  testing::TestLibrary library;
  const fs::path models = library.data / "models";
  testing::make_ready_model_files(models);
  // downloading is a flag on the service that the status copies through, whatever the readiness.
  library.service.downloading = true;
  const ModelsStatus status = status_or_fail(library.service);
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.remaining_bytes, 0u);
  // total_bytes stays REQUIRED_SIZE with every file present: it counts what is needed, not what is
  // owed.
  EXPECT_EQ(status.total_bytes, REQUIRED_SIZE);
  EXPECT_TRUE(status.downloading);
  EXPECT_EQ(status.models[2].state, ModelState::Missing);
  EXPECT_TRUE(status.models[2].optional);

  Store store = library.open();
  // check_vision_model looks only at the projector: false until its file is made ready, then true.
  EXPECT_EQ(check_vision_model(library.service, store), false);
  testing::make_ready_model_file(models, entry("gemma-4-e4b-mmproj"));
  EXPECT_EQ(check_vision_model(library.service, store), true);
}

TEST(ModelsStatus, FollowsTheModelsDirSettingAndIgnoresAnEmptyOne) {
  testing::TestLibrary library;
  testing::TempDir elsewhere;
  testing::make_ready_model_files(elsewhere.path(), /*with_optional=*/true);
  Store store = library.open();

  // A non-empty models_dir moves the whole lookup, so files made only in the other folder make the
  // models ready and the projector found.
  ASSERT_TRUE(set_setting(store, "models_dir", elsewhere.path().string()));
  EXPECT_TRUE(status_or_fail(library.service).ready);
  EXPECT_EQ(check_vision_model(library.service, store), true);

  // An empty value falls back to data/models, where nothing exists, so both checks turn false
  // again.
  ASSERT_TRUE(set_setting(store, "models_dir", ""));
  const ModelsStatus status = status_or_fail(library.service);
  EXPECT_EQ(status.dir, (library.data / "models").string());
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(check_vision_model(library.service, store), false);
}

// Ready models whose look this process lacked the memory for: no status is made of it,
// so the page's models status and state fail with the shortage's text instead of
// showing the models missing (and the welcome screen's download); a look that fails
// for the file's own fault still gives a status.
TEST(ModelsStatus, ALookThisProcessLackedTheResourcesForIsNoStatus) {
  testing::TestLibrary library;
  const fs::path models = library.data / "models";
  testing::make_ready_model_files(models, /*with_optional=*/true);
  Store store = library.open();
  // Builds the exact text a Shortage error must give for a code and reason, so each case can
  // compare it word for word.
  const auto shortage_text = [](int code, const char* reason) {
    return "programmet har slut på resurser just nu: " + std::string(reason) + " (felkod " +
           std::to_string(code) + "); inget ändrades, försök igen om en stund";
  };
  struct Case {
    const char* name;
    fs::path failing;
    int code;
    std::string text;  // empty: a status is made
  };
  const Case cases[] = {
      {"answering model, out of memory", models / entry("gemma-4-e4b").file, ENOMEM,
       shortage_text(ENOMEM, "slut på minne")},
      {"embedding model, out of descriptors", models / entry("qwen3-embedding").file, EMFILE,
       shortage_text(EMFILE, "för många öppna filer")},
      {"the models folder, for the free space", models, ENFILE,
       shortage_text(ENFILE, "för många öppna filer")},
      {"answering model, its drive failing", models / entry("gemma-4-e4b").file, EIO, ""},
  };
  // Each case arms a fresh FailingLooks for one path, then builds both the models status and the
  // whole state snapshot, which must agree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FailingLooks looks;
    looks.fail(c.failing, c.code);
    const auto status = build_models_status(library.service);
    const auto state = build_state_snapshot(library.service);
    if (c.text.empty()) {
      ASSERT_TRUE(status);
      EXPECT_FALSE(status->ready) << "a model that cannot be looked at is not ready";
      ASSERT_TRUE(state);
      EXPECT_FALSE(state->models_ready);
    } else {
      // ENOMEM, EMFILE and ENFILE give LibraryError::Shortage from both calls with the same text;
      // the ENFILE case fails the look at the folder itself, made for its free space.
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), LibraryError(LibraryError::Shortage{c.code}));
      EXPECT_EQ(status.error().text(), c.text);
      ASSERT_FALSE(state) << "models_ready never turns false for it";
      EXPECT_EQ(state.error().text(), c.text);
    }
  }

  // The projector: a look that could not be made is the shortage, never "not ready".
  testing::FailingLooks looks;
  looks.fail(models / entry("gemma-4-e4b-mmproj").file, ENOMEM);
  EXPECT_EQ(check_vision_model(library.service, store),
            std::unexpected(LibraryError(LibraryError::Shortage{ENOMEM})));
  // Re-arming the same path with EIO turns the answer into plain false.
  looks.fail(models / entry("gemma-4-e4b-mmproj").file, EIO);
  EXPECT_EQ(check_vision_model(library.service, store), false);
}

TEST(ModelsStatus, JsonMembersInOrder) {
  ModelsStatus status;
  status.models.push_back({.id = "a",
                           .title = "T",
                           .role = "vision",
                           .size = 9,
                           .state = ModelState::Partial,
                           .partial_bytes = 4,
                           .license = "L",
                           .license_url = "U",
                           .optional = true});
  status.ready = false;
  status.dir = "/m";
  status.free_bytes = 1;
  status.remaining_bytes = 2;
  status.total_bytes = 3;
  // The expected text fixes the member order and shows the state written as a lowercase word, and
  // downloading written as false though it was never set.
  EXPECT_EQ(models_status_json(status),
            R"({"models":[{"id":"a","title":"T","role":"vision","size":9,"state":"partial",)"
            R"("partial_bytes":4,"license":"L","license_url":"U","optional":true}],)"
            R"("ready":false,"dir":"/m","free_bytes":1,"remaining_bytes":2,"total_bytes":3,)"
            R"("downloading":false})");
}

}  // namespace
}  // namespace tavro
