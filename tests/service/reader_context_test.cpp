/*
 * Checks that a reader context captures the ocr setting at the moment it is taken. Later changes
 * to the store do not reach an existing context. Once the setting row is deleted, a new context
 * falls back to whether the platform offers OCR.
 */
#include "core/service/reader_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "core/store.hpp"
#include "platform/ocr/ocr.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::Succeeds;

TEST(ReaderContext, KeepsTheOcrSwitchItWasTakenWith) {
  testing::TestLibrary library;
  Store store = library.open();
  ASSERT_THAT(set_setting(store, "ocr", "0"), Succeeds());
  const ReaderContext before = take_reader_context(library.service, store);
  EXPECT_FALSE(before.ocr_enabled);
  ASSERT_THAT(set_setting(store, "ocr", "1"), Succeeds());
  // The context taken before the setting changed still reports the old value.
  EXPECT_FALSE(before.ocr_enabled);
  EXPECT_TRUE(take_reader_context(library.service, store).ocr_enabled);
  ASSERT_THAT(store.db().execute("DELETE FROM settings WHERE key = 'ocr'"), Succeeds());
  // With no stored row, ocr_enabled defaults to platform::ocr_available().
  EXPECT_EQ(take_reader_context(library.service, store).ocr_enabled, platform::ocr_available());
}

}  // namespace
}  // namespace tavro
