// The model files on disk: where an entry's file, part file and `.verified` mark lie, and
// in which state the file is. A state is told from metadata and the mark alone; no model
// file is read or hashed here, and nothing here changes a file except write_file.
//
// Threads: free of shared state; any thread, also while a model job writes the files (a
// growing part file then reads as partial, a file under check as unverified). The mark's
// form is in docs/formats/model-files.md.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/models/manifest.hpp"

namespace tavro {

enum class ModelState { Missing, Partial, Ready, Unverified, Corrupt };

// "missing", "partial", "ready", "unverified" or "corrupt".
[[nodiscard]] std::string_view model_state_text(ModelState state);

struct ModelFileState {
  ModelState state = ModelState::Missing;
  std::uint64_t partial_bytes = 0;  // the part file's size when partial, else 0

  bool operator==(const ModelFileState&) const = default;
};

// The record of a completed SHA-256 check of a model file.
struct VerifiedMark {
  std::uint64_t size = 0;     // of the model file when checked
  std::int64_t mtime_ms = 0;  // its modification time, ms since 1970; 0 before 1970
  std::string sha256;         // the computed digest

  bool operator==(const VerifiedMark&) const = default;
};

// The models folder joined with `file`, with ".part" / ".verified" after the whole name.
[[nodiscard]] std::filesystem::path part_file_path(const std::filesystem::path& models_dir,
                                                   std::string_view file);
[[nodiscard]] std::filesystem::path verified_mark_path(const std::filesystem::path& models_dir,
                                                       std::string_view file);

// A file's modification time as a mark records it; none when its metadata (links
// followed) cannot be read.
[[nodiscard]] std::optional<std::int64_t> file_mtime_ms(const std::filesystem::path& path);

// The mark as one compact JSON object: size, mtime_ms, sha256, in that order.
[[nodiscard]] std::string verified_mark_json(const VerifiedMark& mark);
// A mark read back: none unless `text` is valid UTF-8 holding one object with all three
// keys of the right types, no key repeated and nothing but white space after it. Other
// keys are ignored.
[[nodiscard]] std::optional<VerifiedMark> parse_verified_mark(std::string_view text);

// The state of `entry`'s file in `models_dir`. An unreadable model file reads as
// missing or partial, an unreadable or broken mark as unverified. Fails only when this
// process lacked the descriptors or memory to look at a file or read the mark
// (platform::is_shortage_error): that says nothing of the files, so a ready model never
// reads as missing or unverified for it.
[[nodiscard]] std::expected<ModelFileState, OsError> model_file_state(
    const std::filesystem::path& models_dir, const ModelEntry& entry);

// Bytes available to this user on the volume holding `path`, or on that of its nearest
// parent whose metadata can be read; 0 when unknown. Fails only with a shortage of this
// process, which is no answer about the disk.
[[nodiscard]] std::expected<std::uint64_t, OsError> free_disk_space(
    const std::filesystem::path& path);

// Creates `path` or truncates it, writes all of `bytes` and syncs them to the disk.
[[nodiscard]] std::expected<void, OsError> write_file(const std::filesystem::path& path,
                                                      std::string_view bytes);

}  // namespace tavro
