// The user's known folders and the running program's folder.
//
// Desktop, Documents and Downloads come from the XDG user-dirs file
// ($XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs). An entry that is
// missing, unreadable or equal to $HOME itself stays absent, as the XDG tools do for a
// folder the user has disabled. A file this process lacked the descriptors or memory to
// read says nothing of the folders: that is an error, not three absent entries.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace tavro::platform {

struct UserFolders {
  std::optional<std::filesystem::path> desktop;
  std::optional<std::filesystem::path> documents;
  std::optional<std::filesystem::path> downloads;
};

// Reads the user-dirs file named by the environment. Fails only with a shortage of this
// process (is_shortage_error); a file not there or unreadable for its own reasons gives
// absent entries.
[[nodiscard]] std::expected<UserFolders, std::error_code> user_folders();

// Parses the contents of a user-dirs file given $HOME. Exposed for tests.
UserFolders parse_user_dirs(std::string_view contents, const std::filesystem::path& home);

// The path of the running executable (/proc/self/exe), or none.
std::optional<std::filesystem::path> executable_path();

// The folder that holds the running executable, or none.
std::optional<std::filesystem::path> program_dir();

}  // namespace tavro::platform
