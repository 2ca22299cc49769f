/*
 * Checks that media_type_for_extension gives one MediaType for an extension in any letter case,
 * that msg maps with its flag false, and that exe or an empty extension gives no type.
 */
#include "core/index/media_types.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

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
