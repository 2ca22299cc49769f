// The reader context on a machine without text recognition: this executable runs with
// TESSDATA_PREFIX naming an empty folder, so no language can be loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/index/reader_context.hpp"
#include "core/store/settings.hpp"
#include "platform/ocr/ocr.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::Succeeds;

TEST(ReaderContextWithoutOcr, OcrFollowsAvailabilityUnlessStored) {
  ASSERT_FALSE(platform::ocr_available());
  testing::TestLibrary library;
  Store store = library.open();
  EXPECT_FALSE(take_reader_context(library.service, store).value().ocr_enabled);
  ASSERT_THAT(set_setting(store, "ocr", "1"), Succeeds());
  EXPECT_TRUE(take_reader_context(library.service, store).value().ocr_enabled);
  ASSERT_THAT(set_setting(store, "ocr", "0"), Succeeds());
  EXPECT_FALSE(take_reader_context(library.service, store).value().ocr_enabled);
}

}  // namespace
}  // namespace tavro
