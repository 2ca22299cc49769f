// Checking a model file: its SHA-256 streamed block by block with progress and cancel,
// and the `.verified` mark that records a passed check (form in
// docs/formats/model-files.md). A mark is written only after the file it describes is
// complete under its final name.
//
// Threads: the worker's; the cancel flag may be raised from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/models/download_error.hpp"
#include "core/models/model_work.hpp"

namespace tavro {

// The digest of `path` as 64 lower-case hexadecimal characters, or Io or Cancelled. The
// flag is polled before the first and after every block; progress (phase Verify) goes
// out after every block with `total` as the total. An empty file reports no progress.
[[nodiscard]] std::expected<std::string, DownloadError> sha256_file(
    const std::filesystem::path& path, const ModelWork& work, const ModelEntry& entry,
    std::uint64_t total);

// Whether a computed digest is the entry's: same length, same bytes (no case folding).
[[nodiscard]] bool digest_matches(const ModelEntry& entry, std::string_view digest);

// Writes the mark of `entry`'s model file from the file's size and time and `digest`.
[[nodiscard]] std::expected<void, DownloadError> mark_verified(
    const std::filesystem::path& models_dir, const ModelEntry& entry, const std::string& digest);

}  // namespace tavro
