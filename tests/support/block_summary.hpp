// Compact views of extracted documents for reader tests: each block as one short line
// ("H1 Title", "P text", "L item", "T a | b", "C code"), so a table of cases can state a
// whole document in a few strings; and the loop that checks such a table.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/extract/document.hpp"

namespace tavro::testing {

inline ByteSpan bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string block_summary(const Block& block) {
  switch (block.kind.tag) {
    case BlockKind::Tag::Heading: return "H" + std::to_string(block.kind.level) + " " + block.text;
    case BlockKind::Tag::Paragraph: return "P " + block.text;
    case BlockKind::Tag::ListItem: return "L " + block.text;
    case BlockKind::Tag::TableRow: return "T " + block.text;
    case BlockKind::Tag::Code: return "C " + block.text;
  }
  return "? " + block.text;
}

inline std::vector<std::string> block_summaries(const ExtractedDocument& document) {
  std::vector<std::string> out;
  for (const auto& block : document.blocks) out.push_back(block_summary(block));
  return out;
}

// The paragraph numbers of the blocks, which builder-numbered readers keep consecutive.
inline std::vector<std::uint32_t> paragraph_numbers(const ExtractedDocument& document) {
  std::vector<std::uint32_t> out;
  for (const auto& block : document.blocks) out.push_back(block.locator.line_start);
  return out;
}

// One reader input and the document it must give: its title and its blocks as
// block_summary lines.
struct ReaderCase {
  const char* name;
  std::string input;
  std::string title;
  std::vector<std::string> blocks;
};

// Reads every case with `reader` (fallback title "reserv") and compares.
inline void expect_reader_cases(DocumentReader reader, const std::vector<ReaderCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = reader(bytes_of(c.input), "reserv");
    ASSERT_TRUE(document.has_value()) << document.error().text();
    EXPECT_EQ(document->title, c.title);
    EXPECT_THAT(block_summaries(*document), ::testing::ElementsAreArray(c.blocks));
  }
}

}  // namespace tavro::testing
