// The user's known folders and the running program's folder.
//
// Desktop, Documents and Downloads come from the XDG user-dirs file
// ($XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs). An entry that is
// missing, unreadable or equal to $HOME itself stays absent, as the XDG tools do for a
// folder the user has disabled.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavro::platform {

struct UserFolders {
  std::optional<std::filesystem::path> desktop;
  std::optional<std::filesystem::path> documents;
  std::optional<std::filesystem::path> downloads;
};

// Reads the user-dirs file named by the environment; never fails.
UserFolders user_folders();

// Parses the contents of a user-dirs file given $HOME. Exposed for tests.
UserFolders parse_user_dirs(std::string_view contents, const std::filesystem::path& home);

// The path of the running executable (/proc/self/exe), or none.
std::optional<std::filesystem::path> executable_path();

// The folder that holds the running executable, or none.
std::optional<std::filesystem::path> program_dir();

}  // namespace tavro::platform
