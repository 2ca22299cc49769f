#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/search/vector_cache.hpp"
#include "core/service/service.hpp"
#include "tests/search/search_fixture.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::Succeeds;

// A rescan that finds nothing changed keeps the loaded vectors; one that changes which
// documents count empties the slot.
TEST(VectorCacheSlot, ARescanEmptiesTheSlotOnlyWhenSomethingChanged) {
  testing::SearchLibrary library;
  Service& service = library.service();
  const std::filesystem::path root = service.db_path.parent_path() / "rot";
  std::filesystem::create_directory(root);
  ASSERT_THAT(set_root_folder(service, root), Succeeds());
  ASSERT_THAT(current_vector_cache(service, library.store(), library.embedder()), Succeeds());
  const std::uint64_t generation = service.library_generation.load();

  const EventSink quiet;  // no window: the events go nowhere
  ASSERT_THAT(scan_and_index(service, quiet), Succeeds());
  EXPECT_NE(service.vector_cache.get(), nullptr);
  EXPECT_EQ(service.library_generation.load(), generation);

  library.vector(library.chunk(library.document("finns-inte.txt"), "ett"), {1, 0, 0, 0});
  ASSERT_THAT(scan_and_index(service, quiet), Succeeds());
  EXPECT_EQ(service.vector_cache.get(), nullptr);
  EXPECT_GT(service.library_generation.load(), generation);
}

}  // namespace
}  // namespace tavro
