// Small helpers for the office reader tests: archives from parts, and a document as
// one line per block, so a table of cases reads like the document it describes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/extract/document.hpp"
#include "tests/support/zip_writer.hpp"

namespace tavro::testing {

// "H2 Bild 1: Mål [Bild 1: Mål] #1 p1": kind (H and level, P paragraph, L list item,
// T table row), text, heading path, paragraph number, and page when there is one.
inline std::string describe(const Block& block) {
  std::string kind;
  switch (block.kind.tag) {
    case BlockKind::Tag::Heading: kind = "H" + std::to_string(block.kind.level); break;
    case BlockKind::Tag::Paragraph: kind = "P"; break;
    case BlockKind::Tag::ListItem: kind = "L"; break;
    case BlockKind::Tag::TableRow: kind = "T"; break;
    case BlockKind::Tag::Code: kind = "C"; break;
  }
  std::string path;
  for (const auto& heading : block.heading_path) path += (path.empty() ? "" : " / ") + heading;
  std::string out =
      kind + " " + block.text + " [" + path + "] #" + std::to_string(block.locator.line_start);
  if (block.locator.page) out += " p" + std::to_string(*block.locator.page);
  return out;
}

// The document `read` makes of `bytes` with the fallback title "reserv"; a failure
// fails the test and gives an empty document.
inline ExtractedDocument read_or_fail(DocumentReader read, const Bytes& bytes) {
  auto document = read(bytes, "reserv");
  EXPECT_TRUE(document) << document.error().text();
  return document ? std::move(*document) : ExtractedDocument{};
}

inline std::vector<std::string> describe(const ExtractedDocument& document) {
  std::vector<std::string> out;
  for (const auto& block : document.blocks) out.push_back(describe(block));
  return out;
}

}  // namespace tavro::testing
