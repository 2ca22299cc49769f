// The text a user reads for a libzip error.
//
// Thread-safe: a pure function of the error it is given.
#pragma once

#include <string>

struct zip_error;

namespace tavro::platform::detail {

// Swedish for what a user meets (not a ZIP archive, a damaged or cut archive, a member
// whose data or checksum is wrong, a compression or encryption method that is not read,
// a password, memory running out, a read or write error), followed after a colon by
// libzip's own text when it carries the system's or zlib's reason ("Zlib error: data
// error"). Any other code keeps libzip's text alone.
[[nodiscard]] std::string zip_error_text(zip_error* error);

}  // namespace tavro::platform::detail
