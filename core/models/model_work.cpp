#include "core/models/model_work.hpp"

#include "core/models/model_files.hpp"

namespace tavro {

const char* model_phase_text(ModelPhase phase) {
  return phase == ModelPhase::Download ? "download" : "verify";
}

std::uint64_t available_space(const ModelWork& work, const std::filesystem::path& folder) {
  return work.seams.free_space ? work.seams.free_space(folder) : free_disk_space(folder);
}

std::shared_ptr<platform::HttpTransport> download_transport(const ModelWork& work) {
  return work.seams.transport ? work.seams.transport : platform::curl_transport();
}

}  // namespace tavro
