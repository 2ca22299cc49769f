// Bringing one model file of the manifest to ready: a complete file without a valid mark
// is checked; anything else is downloaded into its `.part` file, resuming where an
// earlier attempt stopped, retried after network failures, checked by SHA-256, renamed
// into place and marked. The part file outlives failures, cancelling and the program's
// end; it is deleted only when it is longer than the file, when the server answers 416,
// and when its complete content fails the check.
//
// Threads: the model job's worker; one model job runs at a time, so no two calls write
// the same files. Readers of the models status may look at any moment and see the part
// file growing (partial), the file under check (unverified) and, last, the mark (ready).
#pragma once

#include <expected>
#include <filesystem>

#include "core/models/download_error.hpp"
#include "core/models/manifest.hpp"
#include "core/models/model_work.hpp"

namespace tavro {

// Makes `entry` ready in `models_dir`; a ready entry costs only its state check. A state
// check this process lacked the descriptors or memory for fails with Io and changes
// nothing: a ready file is never downloaded again for it.
[[nodiscard]] std::expected<void, DownloadError> ensure_model_file(
    const std::filesystem::path& models_dir, const ModelEntry& entry, const ModelWork& work);

// Downloads and checks `entry` whatever its state (what ensure_model_file does when the
// file is not complete and right).
[[nodiscard]] std::expected<void, DownloadError> download_model_file(
    const std::filesystem::path& models_dir, const ModelEntry& entry, const ModelWork& work);

}  // namespace tavro
