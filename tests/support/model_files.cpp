/*
 * Makes model files read as verified without real contents. Each file is created empty, grown to
 * its manifest size, then given a mark holding that size, the file's mtime and the manifest's
 * sha256. The other two functions walk the built-in manifest and pass entries to
 * make_ready_model_file.
 */
#include "tests/support/model_files.hpp"

#include <fstream>
#include <stdexcept>

#include "core/models/model_files.hpp"

namespace tavro::testing {

void make_ready_model_file(const std::filesystem::path& models_dir, const ModelEntry& entry) {
  const std::filesystem::path file = models_dir / entry.file;
  std::filesystem::create_directories(file.parent_path());
  // Truncating an empty file up to the size allocates no blocks.
  { std::ofstream created(file, std::ios::binary | std::ios::trunc); }
  std::filesystem::resize_file(file, entry.size);
  // The mtime is read after resize_file, since resizing changes the time the mark has to match.
  const auto mtime = file_mtime_ms(file);
  if (!mtime) throw std::runtime_error("no metadata for " + file.string());
  const VerifiedMark mark{.size = entry.size, .mtime_ms = *mtime, .sha256 = entry.sha256};
  if (!write_file(verified_mark_path(models_dir, entry.file), verified_mark_json(mark))) {
    throw std::runtime_error("cannot write the mark of " + file.string());
  }
}

void make_ready_vision_projector(const std::filesystem::path& models_dir) {
  for (const ModelEntry& entry : builtin_manifest().models) {
    // Only the first entry whose role is vision is made.
    if (entry.role == "vision") return make_ready_model_file(models_dir, entry);
  }
  throw std::runtime_error("the manifest has no vision projector");
}

void make_ready_model_files(const std::filesystem::path& models_dir, bool with_optional) {
  for (const ModelEntry& entry : builtin_manifest().models) {
    if (!entry.optional || with_optional) make_ready_model_file(models_dir, entry);
  }
}

}  // namespace tavro::testing
