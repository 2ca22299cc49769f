// The text a user reads for a system error number. The common errors a file, a folder, a
// drive or a watch meets have Swedish texts of our own; the rest keep the system's
// (English) text, rare enough that a precise text beats a vague one.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <system_error>

namespace tavro::platform {

// "filen eller mappen finns inte" for ENOENT, "åtkomst nekas" for EACCES and EPERM, "disken
// är full" for ENOSPC and EDQUOT, "filsystemet är skrivskyddat" for EROFS, "för många öppna
// filer" for EMFILE and ENFILE, "slut på minne" for ENOMEM, "är inte en mapp" for ENOTDIR,
// "filen finns redan" for EEXIST; texts of a failing drive or connection for EIO, ENXIO,
// ENODEV, ENOMEDIUM, ESTALE, ETIMEDOUT, ENOTCONN and EHOSTDOWN; otherwise the system's text.
[[nodiscard]] std::string error_text(int code);

// As above for the system's categories; another category's own text otherwise.
[[nodiscard]] std::string error_text(const std::error_code& error);

}  // namespace tavro::platform
