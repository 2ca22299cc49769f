/*
 * Turns a libzip error into the text a user reads. A set of libzip codes maps to a Swedish
 * sentence, and any other code keeps libzip's own message. A nonzero system or zlib code adds
 * libzip's full text after a colon.
 */
#include "platform/zip/detail/error_text.hpp"

#include <zip.h>

namespace tavro::platform::detail {
namespace {

// Null means the code has no Swedish text, so the caller falls back to libzip's wording.
const char* swedish_text(int code) {
  switch (code) {
    case ZIP_ER_NOZIP: return "filen är inget ZIP-arkiv";
    case ZIP_ER_INCONS: return "ZIP-arkivet är skadat";
    case ZIP_ER_EOF: return "ZIP-arkivet tar slut för tidigt";
    case ZIP_ER_MULTIDISK: return "ZIP-arkiv i flera delar stöds inte";
    case ZIP_ER_CRC: return "kontrollsumman stämmer inte (skadade data)";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return "komprimerade data är skadade";
    case ZIP_ER_COMPNOTSUPP: return "komprimeringsmetoden stöds inte";
    case ZIP_ER_ENCRNOTSUPP: return "krypteringsmetoden stöds inte";
    case ZIP_ER_NOPASSWD: return "innehållet är lösenordsskyddat";
    case ZIP_ER_WRONGPASSWD: return "fel lösenord";
    case ZIP_ER_MEMORY: return "slut på minne";
    case ZIP_ER_READ: return "läsfel";
    case ZIP_ER_WRITE: return "skrivfel";
    default: return nullptr;
  }
}

}  // namespace

std::string zip_error_text(zip_error* error) {
  const char* text = swedish_text(zip_error_code_zip(error));
  if (text == nullptr) return zip_error_strerror(error);
  // Without a system reason, the Swedish sentence stands alone.
  if (zip_error_system_type(error) == ZIP_ET_NONE || zip_error_code_system(error) == 0) {
    return text;
  }
  return std::string(text) + ": " + zip_error_strerror(error);
}

}  // namespace tavro::platform::detail
