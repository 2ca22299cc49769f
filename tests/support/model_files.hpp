// Model files that read as ready without being real: each manifest file made as a sparse
// file of its manifest size, with a `.verified` mark matching its size and time. For runs
// of the whole program against the stand-in model server; no test hashes gigabytes.
//
// Threads: the test's. A failure to make a file throws std::runtime_error with the path,
// which GoogleTest reports as the test's failure.
#pragma once

#include <filesystem>

#include "core/models/manifest.hpp"

namespace tavro::testing {

// Makes `entry`'s file under `models_dir` (folders included) and its matching mark.
void make_ready_model_file(const std::filesystem::path& models_dir, const ModelEntry& entry);

// The vision projector's file (the one entry of role "vision"), so image description
// may be switched on.
void make_ready_vision_projector(const std::filesystem::path& models_dir);

// The built-in manifest's files that are not optional, or every one with `with_optional`.
void make_ready_model_files(const std::filesystem::path& models_dir, bool with_optional = false);

}  // namespace tavro::testing
