/*
 * Turns the images a reader left in a document into description blocks spliced into its block
 * list. The images are moved out first, so the document ends with none on every path. Each of the
 * first MAX_DESCRIBED_IMAGES images goes to the describer. Each usable answer becomes a paragraph
 * block that takes its place and locator from the block before it. The blocks are stable-sorted by
 * position and merged with the old blocks in one sweep.
 */
#include "core/index/vision_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/runtime/engine.hpp"
#include "core/unicode.hpp"

namespace tavro {

std::optional<int> describe_images(const ImageDescriber* describer, ExtractedDocument& document) {
  // The images are moved out before the null check, so the document loses them even when there is
  // no describer.
  std::vector<DocumentImage> images = std::move(document.images);
  document.images.clear();
  if (describer == nullptr || !*describer) return std::nullopt;

  const std::size_t blocks_before = document.blocks.size();
  std::vector<std::pair<std::size_t, Block>> prepared;  // position, block
  // The cap counts attempts, so an image whose description fails still uses one of the slots.
  const std::size_t count = std::min(images.size(), MAX_DESCRIBED_IMAGES);
  for (std::size_t i = 0; i < count; ++i) {
    const DocumentImage& image = images[i];
    auto answer = (*describer)(image.bytes, image.media_type);
    if (!answer) {
      // A shortage returns before the merge, so no block is added. Any other failure skips only
      // this image.
      if (const auto short_of = start_shortage(answer.error())) return short_of;
      continue;
    }
    const std::string text(trim_white_space(*answer));
    if (text.empty() || text == "INGEN") continue;

    // p is the number of original blocks before the new one. An after_block of 7 in a four-block
    // document gives p = 4, the end.
    const std::size_t p = std::min(image.after_block, blocks_before);
    Block block;
    block.text = fmt::format("Beskrivning av bild: {}", text);
    block.kind = BlockKind::Paragraph;
    // At p = 0 no block precedes the image, so the heading path and line locator keep their
    // defaults.
    if (p > 0) {
      const Block& before = document.blocks[p - 1];
      block.heading_path = before.heading_path;
      block.locator.line_start = before.locator.line_end;
      block.locator.line_end = before.locator.line_end;
      block.locator.paragraphs = before.locator.paragraphs;
    }
    block.locator.page = image.page;
    block.locator.ocr = false;
    block.locator.vision = true;
    prepared.emplace_back(p, std::move(block));
  }
  if (prepared.empty()) return std::nullopt;
  std::stable_sort(prepared.begin(), prepared.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Positions count the list as it was before the pass; images at one position keep
  // their order.
  std::vector<Block> merged;
  merged.reserve(blocks_before + prepared.size());
  std::size_t next = 0;
  // The loop includes p == blocks_before so blocks for the end are emitted. With blocks A, B and
  // positions 0, 2, 2 the result is img, A, B, img, img.
  for (std::size_t p = 0; p <= blocks_before; ++p) {
    while (next < prepared.size() && prepared[next].first == p) {
      merged.push_back(std::move(prepared[next].second));
      ++next;
    }
    if (p < blocks_before) merged.push_back(std::move(document.blocks[p]));
  }
  document.blocks = std::move(merged);
  return std::nullopt;
}

}  // namespace tavro
