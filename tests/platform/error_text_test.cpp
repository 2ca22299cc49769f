// The Swedish texts of the common system errors, and the system's own for the rest.
#include "platform/errors/error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "core/errors.hpp"

namespace tavro::platform {
namespace {

TEST(ErrorText, TheCommonErrorsInSwedish) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {ENOENT, "filen eller mappen finns inte"},
      {EACCES, "åtkomst nekas"},
      {EPERM, "åtkomst nekas"},
      {ENOSPC, "disken är full"},
      {EDQUOT, "disken är full"},
      {EROFS, "filsystemet är skrivskyddat"},
      {EMFILE, "för många öppna filer"},
      {ENFILE, "för många öppna filer"},
      {ENOTDIR, "är inte en mapp"},
      {EEXIST, "filen finns redan"},
      {EIO, "in-/utmatningsfel på enheten"},
      {ENXIO, "enheten eller adressen finns inte"},
      {ENODEV, "enheten finns inte"},
      {ENOMEDIUM, "inget medium i enheten"},
      {ESTALE, "filreferensen på nätverksresursen gäller inte längre"},
      {ETIMEDOUT, "tidsgränsen för anslutningen överskreds"},
      {ENOTCONN, "anslutningen är bruten"},
      {EHOSTDOWN, "servern svarar inte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(error_text(c.code), c.text);
    EXPECT_EQ(error_text(std::error_code(c.code, std::generic_category())), c.text);
    // What the core's I/O errors carry, as "filfel: …" shows them.
    EXPECT_EQ(LibraryError(OsError::from_code(c.code)).text(), std::string("filfel: ") + c.text);
  }
  // A rare error keeps the system's precise text; another category its own.
  EXPECT_EQ(error_text(ELOOP), std::strerror(ELOOP));
  EXPECT_EQ(error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            "filen eller mappen finns inte");
  EXPECT_EQ(error_text(std::make_error_code(std::future_errc::no_state)),
            std::make_error_code(std::future_errc::no_state).message());
}

}  // namespace
}  // namespace tavro::platform
