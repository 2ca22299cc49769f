// Real workbooks made once by Debian's office suite (tests/fixtures/office,
// make-sheet-fixtures.sh): a writer and a reader by one hand could share a misreading
// of a format; these files were written by someone else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/extract/sheet.hpp"
#include "tests/extract/office_fixtures.hpp"

namespace tavro {
namespace {

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRO_OFFICE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(SheetFixtures, RealWorkbooksGiveTheirRows) {
  for (const char* name : {"budget.xlsx", "budget.xls", "budget.ods"}) {
    SCOPED_TRACE(name);
    const auto document = testing::read_or_fail(extract_spreadsheet, fixture(name));
    EXPECT_THAT(testing::describe(document),
                ::testing::ElementsAre(
                    "P Budget för våren [Budget] #1",
                    "T Post: Hyra; Belopp: 12500,5; Datum: 2023-03-15; Klar: ja [Budget] #4",
                    "T Post: El; Belopp: -42 [Budget] #5", "P Ring hyresvärden [Anteckningar] #1"));
    EXPECT_THAT(document.notes, ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace tavro
