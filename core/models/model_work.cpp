/*
 * Resolves what ModelWork leaves to its seams: free space and the HTTP transport come from the
 * seams when set, else from free_disk_space or libcurl.
 */
#include "core/models/model_work.hpp"

#include "core/models/model_files.hpp"

namespace tavro {

const char* model_phase_text(ModelPhase phase) {
  return phase == ModelPhase::Download ? "download" : "verify";
}

std::expected<std::uint64_t, OsError> available_space(const ModelWork& work,
                                                      const std::filesystem::path& folder) {
  // A seam's answer is always wrapped as success; it cannot report a shortage.
  if (work.seams.free_space) return work.seams.free_space(folder);
  return free_disk_space(folder);
}

std::shared_ptr<platform::HttpTransport> download_transport(const ModelWork& work) {
  return work.seams.transport ? work.seams.transport : platform::curl_transport();
}

}  // namespace tavro
