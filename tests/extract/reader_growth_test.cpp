// Structures whose cost once grew faster than the file, read in a child whose address
// space and processor time are capped: small files of the same shapes as the growth
// benchmark's (bench/reader_growth_bench), which measures the growth itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/extract/email.hpp"
#include "core/extract/html.hpp"
#include "core/extract/sheet.hpp"
#include "tests/support/address_space_limit.hpp"
#include "tests/support/growth_documents.hpp"

namespace tavro {
namespace {

bool has_note(const ExtractedDocument& document) {
  return std::ranges::find(document.notes, DOCUMENT_TOO_LARGE_NOTE) != document.notes.end();
}

// Ten million empty shared strings fit in a 50 MB part of a workbook of a few hundred
// kilobytes; held as a string object each they took over 300 MiB.
TEST(ReaderGrowth, EmptySharedStringsCostLittleEach) {
  const Bytes workbook = testing::xlsx_of_empty_shared_strings(10'000'000);
  EXPECT_TRUE(testing::passes_in_capped_child(200u << 20, 30, [&] {
    const auto document = extract_spreadsheet(workbook, "t");
    return document && document->blocks.size() == 1 && document->blocks[0].text == "1";
  }));
}

// An HTML body is walked as far as the HTML reader reads a page: a message whose HTML
// part is one table of 64 MiB gives the rows of its first 32 MiB and the builder's note,
// and a body under that bound is read whole.
TEST(ReaderGrowth, AnHtmlBodyIsReadAsFarAsAPage) {
  const Bytes large = testing::email_of_html_table(3'190'000);  // 64 MiB
  ASSERT_LE(large.size(), MAX_EMAIL_BYTES);
  ASSERT_GT(large.size(), 2 * MAX_HTML_BYTES - (2u << 20));
  EXPECT_TRUE(testing::passes_in_capped_child(200u << 20, 30, [&] {
    const auto document = extract_email(large, "t");
    return document && has_note(*document) && document->blocks.size() > 3;
  }));

  const auto small = extract_email(testing::email_of_html_table(1), "t");
  ASSERT_TRUE(small);
  EXPECT_FALSE(has_note(*small));
  ASSERT_EQ(small->blocks.size(), 3u);  // the subject, the sender, the table's one row
  EXPECT_EQ(small->blocks[2].text, "a");
}

}  // namespace
}  // namespace tavro
