#include "platform/errors/error_text.hpp"

#include <cerrno>
#include <cstring>

namespace tavro::platform {

std::string error_text(int code) {
  switch (code) {
    case ENOENT: return "filen eller mappen finns inte";
    case EACCES:
    case EPERM: return "åtkomst nekas";
    case ENOSPC:
    case EDQUOT: return "disken är full";
    case EROFS: return "filsystemet är skrivskyddat";
    case EMFILE:
    case ENFILE: return "för många öppna filer";
    case ENOMEM: return "slut på minne";
    case ENOTDIR: return "är inte en mapp";
    case EEXIST: return "filen finns redan";
    // A drive or a connection that fails, not the file: what a pulled stick, a failing
    // disk or a dropped network share leaves behind.
    case EIO: return "in-/utmatningsfel på enheten";
    case ENXIO: return "enheten eller adressen finns inte";
    case ENODEV: return "enheten finns inte";
    case ENOMEDIUM: return "inget medium i enheten";
    case ESTALE: return "filreferensen på nätverksresursen gäller inte längre";
    case ETIMEDOUT: return "tidsgränsen för anslutningen överskreds";
    case ENOTCONN: return "anslutningen är bruten";
    case EHOSTDOWN: return "servern svarar inte";
    default: break;
  }
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  return strerror_r(code, buffer, sizeof buffer);
}

std::string start_error_text(int code) {
  // The limit of threads and processes, or no memory for one more thread's stack.
  if (code == EAGAIN) return "kunde inte starta fler trådar eller processer";
  return error_text(code);
}

std::string error_text(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return error_text(error.value());
  }
  return error.message();
}

}  // namespace tavro::platform
