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
//
// Threads: any; no lock is taken. Results are plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/runtime/engine.hpp"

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

// Deletes the files below `folder` but those kept; a missing folder gives zeros.
ClearedFiles clear_folder_files(const std::filesystem::path& folder, const KeptFiles& kept);

// The path without its last component; empty when it has none ("/" or "").
std::filesystem::path parent_folder(const std::filesystem::path& path);

// Clears "logs" and then "temp" of the library file's folder. Key files are kept unless
// both servers of `status` are "stopped"; files starting with `server_files` always.
ClearedFiles clear_temp_files(const std::filesystem::path& library_path, const EngineStatus& status,
                              std::span<const std::string> server_files);
// The same with the engine's status and server files.
ClearedFiles clear_temp_files(const std::filesystem::path& library_path, LocalEngine& engine);

}  // namespace tavro
