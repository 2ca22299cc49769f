/*
 * Builds the shortage message the tests expect and runs a check once per error, each time on fresh
 * folders.
 */
#include "tests/support/shortage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavro::testing {

std::string shortage_text(std::errc error) {
  // Every error but not_enough_memory takes the open-files wording; the numeric errc value is what
  // tells EMFILE from ENFILE.
  return fmt::format(
      "programmet har slut på resurser just nu: {} (felkod {}); inget ändrades, försök igen om "
      "en stund",
      error == std::errc::not_enough_memory ? "slut på minne" : "för många öppna filer",
      static_cast<int>(error));
}

void for_each_error(std::string_view place, std::span<const std::errc> errors,
                    const FolderFault& fault,
                    const std::function<void(FailingFolders&, std::errc)>& check) {
  for (const auto error : errors) {
    SCOPED_TRACE(::testing::Message() << place << ": " << std::make_error_code(error).message());
    // Fresh on each turn, so no earlier fault stays armed.
    FailingFolders folders;
    fault(folders, error);
    check(folders, error);
  }
}

}  // namespace tavro::testing
