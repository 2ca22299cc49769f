// Clearing the data folder's temporary files: the "logs" and "temp" folders emptied of
// their files, sparing what the model servers still use.
//
// A running server holds its log open and reads its key file at start; a start under
// way reads its log back when it fails. Deleting those would not free their space on
// Linux and would lose the log, so the files of running servers and of a start under
// way are always kept, whatever the key-file switch says.
//
// The walk opens each subfolder relative to its parent without following links and
// deletes with unlinkat: a symbolic link is neither followed nor deleted, folders stay
// (emptied), and whatever cannot be read or deleted is passed over and not counted.
// Everything to be cleared is listed before the first file is deleted, so this process
// running short of its descriptors or memory while listing (is_shortage_error) fails
// the clear with LibraryError::Shortage and deletes nothing: a folder it could not list
// is no folder with nothing to delete. Only the folders on the way down are held open,
// listing and then deleting, so a wide tree needs no more descriptors than a narrow one;
// a shortage while deleting (the folders are opened again) ends the clear with it too,
// what was deleted before it staying deleted.
//
// Threads: any; no lock is taken. Results are plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "core/errors.hpp"
#include "core/runtime/engine.hpp"
#include "platform/fs/directory.hpp"

namespace tavro {

class LocalEngine;

struct ClearedFiles {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // the sizes the files had when listed
  ClearedFiles& operator+=(const ClearedFiles& other) {
    files += other.files;
    bytes += other.bytes;
    return *this;
  }
  bool operator==(const ClearedFiles&) const = default;
};

// What a clear leaves in place.
struct KeptFiles {
  // Files with the extension exactly "key" (byte for byte; a name whose only dot is its
  // first character has no extension).
  bool key_files = false;
  // Files whose name starts with one of these (the model servers' files).
  std::span<const std::string> name_prefixes = {};
};

using ClearResult = std::expected<ClearedFiles, LibraryError>;

// Deletes the files below `folder` but those kept, listed through `folders`; a missing
// folder gives zeros. Fails only for a shortage, as above.
[[nodiscard]] ClearResult clear_folder_files(
    const std::filesystem::path& folder, const KeptFiles& kept,
    platform::Folders& folders = platform::system_folders());

// The path without its last component; empty when it has none ("/" or "").
std::filesystem::path parent_folder(const std::filesystem::path& path);

// Clears "logs" and "temp" of the library file's folder, both listed before either is
// cleared. Key files are kept unless both servers of `status` are "stopped"; files
// starting with `server_files` always.
[[nodiscard]] ClearResult clear_temp_files(const std::filesystem::path& library_path,
                                           const EngineStatus& status,
                                           std::span<const std::string> server_files,
                                           platform::Folders& folders = platform::system_folders());
// The same with the engine's status and server files.
[[nodiscard]] ClearResult clear_temp_files(const std::filesystem::path& library_path,
                                           LocalEngine& engine);

}  // namespace tavro
