// Importing a model file the user already has: the chosen file is checked (size, then
// SHA-256) and becomes the model file as a second name of the same file (a hard link)
// or, across file systems, as a copy written through the part file. The chosen file is
// never written to.
//
// Choosing the model file itself, or its part file (the same device and inode under any
// name), never deletes it: the model file is only marked, the part file renamed into
// place. A look at the three names that fails (this process short of descriptors or
// memory among the reasons) ends the import before anything is deleted, and a hard link
// this process lacked them for ends it rather than turning into a copy.
//
// Threads: the model job's worker.
#pragma once

#include <expected>
#include <filesystem>

#include "core/models/download_error.hpp"
#include "core/models/manifest.hpp"
#include "core/models/model_work.hpp"

namespace tavro {

// Makes `entry` ready from `source`. A refused file (wrong size, wrong digest) changes
// nothing in the models folder; ChecksumMismatch's `actual` is "fel storlek (N byte)"
// when the size alone refused it, without reading the file.
[[nodiscard]] std::expected<void, DownloadError> import_model_file(
    const std::filesystem::path& models_dir, const ModelEntry& entry,
    const std::filesystem::path& source, const ModelWork& work);

}  // namespace tavro
