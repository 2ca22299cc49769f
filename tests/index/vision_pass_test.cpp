// The vision pass: image descriptions placed among the blocks, without a store.
#include "core/index/vision_pass.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace tavro {
namespace {

using ::testing::ElementsAre;

Block text_block(std::string text, std::uint32_t line, std::vector<std::string> headings = {}) {
  Block block;
  block.text = std::move(text);
  block.heading_path = std::move(headings);
  block.locator.line_start = line;
  block.locator.line_end = line + 1;
  return block;
}

DocumentImage image(std::string tag, std::size_t after, std::optional<std::uint32_t> page = {}) {
  return DocumentImage{Bytes(tag.begin(), tag.end()), "image/png", page, after};
}

// Answers with the image's bytes as text, so each description names its image.
ImageDescriber echo_describer() {
  return [](ByteSpan bytes, std::string_view) -> std::expected<std::string, RuntimeError> {
    std::string text(bytes.begin(), bytes.end());
    if (text == "fel") return std::unexpected(RuntimeError(RuntimeError::Http{"nere"}));
    if (text == "dekor") return std::string("  INGEN\n");
    if (text == "tom") return std::string(" \n ");
    return "  " + text + " \n";
  };
}

std::vector<std::string> texts(const ExtractedDocument& document) {
  std::vector<std::string> out;
  for (const auto& block : document.blocks) out.push_back(block.text);
  return out;
}

TEST(DescribeImages, DescriptionsFollowTheirBlocksInImageOrder) {
  ExtractedDocument document;
  document.blocks = {text_block("ett", 1, {"Rubrik"}), text_block("två", 5)};
  document.images = {image("B", 1, 3), image("A", 0), image("C", 1), image("D", 9)};
  const ImageDescriber describer = echo_describer();
  EXPECT_EQ(describe_images(&describer, document), std::nullopt);

  EXPECT_TRUE(document.images.empty());
  EXPECT_THAT(texts(document),
              ElementsAre("Beskrivning av bild: A", "ett", "Beskrivning av bild: B",
                          "Beskrivning av bild: C", "två", "Beskrivning av bild: D"));
  const Block& first = document.blocks[0];  // position 0: no headings, lines 0
  EXPECT_TRUE(first.heading_path.empty());
  EXPECT_EQ(first.locator, (Locator{0, 0, std::nullopt, false, false, true}));
  const Block& after_one = document.blocks[2];  // takes block 0's trail and last line
  EXPECT_THAT(after_one.heading_path, ElementsAre("Rubrik"));
  EXPECT_EQ(after_one.locator, (Locator{2, 2, 3u, false, false, true}));
  EXPECT_EQ(after_one.kind, BlockKind::Paragraph);
  EXPECT_EQ(document.blocks[5].locator.line_start, 6u);  // after_block past the end: clamped
}

TEST(DescribeImages, SkipsFailuresEmptyAndDecorationAndStopsAtThirty) {
  ExtractedDocument document;
  document.blocks = {text_block("text", 1)};
  document.images = {image("fel", 1), image("dekor", 1), image("tom", 1)};
  for (int i = 0; i < 30; ++i) document.images.push_back(image("bild" + std::to_string(i), 1));
  const ImageDescriber describer = echo_describer();
  EXPECT_EQ(describe_images(&describer, document), std::nullopt);

  // Three of the thirty went to the failure, the decoration and the empty answer.
  ASSERT_EQ(document.blocks.size(), 1u + 27u);
  EXPECT_EQ(document.blocks.back().text, "Beskrivning av bild: bild26");
}

TEST(DescribeImages, WithoutADescriberImagesAreDropped) {
  ExtractedDocument document;
  document.blocks = {text_block("text", 1)};
  document.images = {image("A", 1)};
  EXPECT_EQ(describe_images(static_cast<const ImageDescriber*>(nullptr), document), std::nullopt);
  EXPECT_TRUE(document.images.empty());
  EXPECT_THAT(texts(document), ElementsAre("text"));
}

// A model this process could not start for its shortage says nothing of the images: the
// pass ends there with the errno and asks for no further image; any other failure of the
// start is one image's failure.
TEST(DescribeImages, AModelNotStartedForAShortageEndsThePass) {
  for (const auto& [code, shortage] :
       {std::pair{EAGAIN, true}, std::pair{ENOMEM, true}, std::pair{ENOENT, false}}) {
    SCOPED_TRACE(code);
    ExtractedDocument document;
    document.blocks = {text_block("text", 1)};
    document.images = {image("A", 1), image("B", 1)};
    int asked = 0;
    const ImageDescriber not_started =
        [&](ByteSpan, std::string_view) -> std::expected<std::string, RuntimeError> {
      ++asked;
      return std::unexpected(RuntimeError(RuntimeError::Spawn{OsError::from_code(code)}));
    };
    EXPECT_EQ(describe_images(&not_started, document),
              shortage ? std::optional<int>(code) : std::nullopt);
    EXPECT_EQ(asked, shortage ? 1 : 2);
    EXPECT_THAT(texts(document), ElementsAre("text"));
  }
}

}  // namespace
}  // namespace tavro
