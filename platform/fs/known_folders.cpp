/*
 * Finds the user's Desktop, Documents and Downloads folders by reading the XDG user-dirs file from
 * the configured or default config folder and parsing its KEY="value" lines. It also finds the
 * running program through /proc/self/exe. parse_value turns each quoted value into a normalized
 * absolute path and drops one that equals $HOME.
 */
#include "platform/fs/known_folders.hpp"

#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/fs/file.hpp"
#include "platform/fs/path_look.hpp"

namespace tavro::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so an empty XDG_CONFIG_HOME falls back to $HOME/.config.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Lexically normal and without a trailing separator, so "/home/a/" equals "/home/a".
std::filesystem::path normalized(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  // The root path is left as it is: its filename is empty too, but there is no parent to strip it
  // to.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

// One value of the user-dirs file: "$HOME/Desktop" or "/absolute/path", in double
// quotes, with backslash escapes.
std::optional<std::filesystem::path> parse_value(std::string_view raw,
                                                 const std::filesystem::path& home) {
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  const auto close = raw.rfind('"');
  // The value must close its quotes; anything after the last quote is ignored.
  if (close == 0) return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i < close; ++i) {
    // The character after a backslash is taken as it stands, so an escaped quote stays in the
    // value. A backslash just before the closing quote is kept itself.
    if (raw[i] == '\\' && i + 1 < close) ++i;
    text += raw[i];
  }
  std::filesystem::path path;
  if (text.starts_with("$HOME")) {
    const std::string_view rest = std::string_view(text).substr(5);
    // Example with home /home/a: $HOME/Desktop leaves rest "/Desktop" and gives /home/a/Desktop.
    // $HOMEX is refused, and plain $HOME becomes home and is dropped below.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    path = home;
    if (rest.size() > 1) path /= rest.substr(1);
  } else if (text.starts_with('/')) {
    path = text;
  } else {
    return std::nullopt;
  }
  path = normalized(path);
  if (path == normalized(home)) return std::nullopt;
  return path;
}

}  // namespace

UserFolders parse_user_dirs(std::string_view contents, const std::filesystem::path& home) {
  UserFolders folders;
  std::istringstream lines{std::string(contents)};
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const auto equals = line.find('=', start);
    if (equals == std::string::npos) continue;
    // The key is not trimmed at its end, so a space before '=' makes it match none of the keys.
    const std::string_view key = std::string_view(line).substr(start, equals - start);
    auto value = parse_value(std::string_view(line).substr(equals + 1), home);
    // A key that appears again replaces the earlier value, even with a value that did not parse.
    if (key == "XDG_DESKTOP_DIR")
      folders.desktop = std::move(value);
    else if (key == "XDG_DOCUMENTS_DIR")
      folders.documents = std::move(value);
    else if (key == "XDG_DOWNLOAD_DIR")
      folders.downloads = std::move(value);
  }
  return folders;
}

std::expected<UserFolders, std::error_code> user_folders() {
  const auto home = env("HOME");
  if (!home) return UserFolders{};
  const std::filesystem::path config = env("XDG_CONFIG_HOME").value_or(*home + "/.config");
  const auto contents = read_whole_file(config / "user-dirs.dirs");
  if (!contents) {
    // Only a shortage fails the call; any other read failure gives absent entries.
    if (is_shortage_error(contents.error())) return std::unexpected(contents.error());
    return UserFolders{};
  }
  if (!*contents) return UserFolders{};
  return parse_user_dirs(**contents, *home);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> program_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

}  // namespace tavro::platform
