/*
 * Checks that folder rules for a source are read from source_folders sorted by relative path, and
 * that missing_folders lists the included rules whose folder is absent under the source's root.
 * Also checks that media_type_for_extension maps extensions in any letter case to a media type and
 * a flag.
 */
#include "core/index/folder_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/index/media_types.hpp"
#include "core/service/service.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;

TEST(FolderRules, LoadedInPathOrderAndMissingOnesListed) {
  testing::TempDir dir;
  Service service(dir / "library.sqlite", std::make_shared<testing::FakeEngine>());
  const auto root = dir / "rot";
  std::filesystem::create_directories(root / "finns");
  auto store = open_store(service);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(
      store->db().execute("INSERT INTO sources(id, root_path) VALUES (1, ?1)", root.string()));
  // The rows go in out of path order and with mixed included and recursive flags, so both the
  // sorting and the flag mapping show in the result.
  ASSERT_TRUE(store->db().execute_batch(
      "INSERT INTO source_folders(source_id, relative_path, included, recursive) VALUES"
      " (1, 'saknas/djup', 1, 0), (1, 'finns', 1, 1), (1, 'borta', 0, 1), (1, 'annan', 1, 1);"));

  EXPECT_THAT(*load_folder_rules(*store, 1),
              ElementsAre(FolderRule{"annan", true, true}, FolderRule{"borta", false, true},
                          FolderRule{"finns", true, true}, FolderRule{"saknas/djup", true, false}));
  // borta is excluded, so its absence is not reported. Only finns exists under the root, which
  // leaves annan and saknas/djup.
  EXPECT_THAT(*missing_folders(*store, 1), ElementsAre("annan", "saknas/djup"));

  std::filesystem::remove_all(root);
  EXPECT_THAT(*missing_folders(*store, 1), ::testing::IsEmpty()) << "an absent root lists nothing";
}

TEST(MediaTypes, ExtensionsAnyCase) {
  struct Case {
    const char* extension;
    std::optional<MediaType> expected;
  };
  const Case cases[] = {
      {"md", MediaType{"text/markdown", true}},
      {"MarkDown", MediaType{"text/markdown", true}},
      {"TXT", MediaType{"text/plain", true}},
      {"docx",
       MediaType{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", true}},
      {"JPEG", MediaType{"image/*", true}},
      {"tif", MediaType{"image/*", true}},
      {"msg", MediaType{"application/vnd.ms-outlook", false}},
      {"exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(media_type_for_extension(c.extension), c.expected);
  }
}

}  // namespace
}  // namespace tavro
