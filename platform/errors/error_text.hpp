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

// The text of a thread or a process that could not be started, or of the shortage of
// this process's own that a pass ended with: "kunde inte starta fler trådar eller
// processer" for EAGAIN, otherwise error_text's. Only for these: a file's or a lock's
// EAGAIN means that another program holds it.
[[nodiscard]] std::string start_error_text(int code);

}  // namespace tavro::platform
