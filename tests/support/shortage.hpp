// What a user reads when this process ran short of its own descriptors or memory, the
// errors that are such a shortage beside those that are the folders' own, and a loop
// that makes one place of a FailingFolders fail with each of them in turn.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "tests/support/failing_folders.hpp"

namespace tavro::testing {

inline constexpr std::array<std::errc, 3> SHORTAGE_ERRORS = {
    std::errc::too_many_files_open,            // EMFILE
    std::errc::too_many_files_open_in_system,  // ENFILE
    std::errc::not_enough_memory,              // ENOMEM
};
// Rights, a failing drive, nothing there.
inline constexpr std::array<std::errc, 3> FOLDER_ERRORS = {
    std::errc::permission_denied,          // EACCES
    std::errc::io_error,                   // EIO
    std::errc::no_such_file_or_directory,  // ENOENT
};

// The text of LibraryError::Shortage for `error`, spelled out as the user reads it.
std::string shortage_text(std::errc error);

// Makes one place (an open, a listing) of the folders fail with an error.
using FolderFault = std::function<void(FailingFolders&, std::errc)>;

// For each of `errors`: fresh FailingFolders with `fault` failing with it, handed to
// `check` under a trace naming `place` and the error.
void for_each_error(std::string_view place, std::span<const std::errc> errors,
                    const FolderFault& fault,
                    const std::function<void(FailingFolders&, std::errc)>& check);

}  // namespace tavro::testing
