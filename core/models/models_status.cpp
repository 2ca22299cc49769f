/*
 * Builds the models overview for the service. Each built-in entry is looked at and recorded, and
 * only required entries count toward readiness and the byte totals. The folder text, its free
 * space and the downloading flag are added last. models_status_json writes the overview in a fixed
 * key order. check_vision_model tells whether the vision file is ready, resolving the folder from
 * the store's setting itself.
 */
#include "core/models/models_status.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/service/runtime_settings.hpp"
#include "core/service/service.hpp"
#include "core/store/settings.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

constexpr std::string_view VISION_MODEL_ID = "gemma-4-e4b-mmproj";

std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // A native path on POSIX need not be UTF-8; lossy decoding replaces bad sequences so the folder
  // can always be written as JSON.
  return decode_utf8_lossy(
      ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A look at the model files fails only for a shortage of this process.
LibraryError shortage(const OsError& error) { return LibraryError::Shortage{error.code}; }

}  // namespace

std::expected<ModelsStatus, LibraryError> build_models_status(const Service& service) {
  const auto models_dir = TAVRO_TRY(models_dir_or_default(service));
  ModelsStatus status;
  // ready is only ever set to false here, so its starting value in ModelsStatus is the answer when
  // every required file is Ready.
  for (const ModelEntry& entry : builtin_manifest().models) {
    const auto looked = model_file_state(models_dir, entry);
    if (!looked) return std::unexpected(shortage(looked.error()));
    const ModelFileState file = *looked;
    status.models.push_back(ModelStatus{.id = entry.id,
                                        .title = entry.title,
                                        .role = entry.role,
                                        .size = entry.size,
                                        .state = file.state,
                                        .partial_bytes = file.partial_bytes,
                                        .license = entry.license,
                                        .license_url = entry.license_url,
                                        .optional = entry.optional});
    // Optional entries are listed but add neither to totals nor to readiness.
    if (entry.optional) continue;
    status.total_bytes += entry.size;
    if (file.state == ModelState::Ready) continue;
    // A required entry that is not ready adds what it still lacks: size 1000 with 400 partial
    // bytes adds 600. Corrupt and unverified files have 0 partial bytes and add their full size.
    status.ready = false;
    // A part file past the manifest size (a server that sent too much) owes nothing more.
    status.remaining_bytes += entry.size - std::min(entry.size, file.partial_bytes);
  }
  status.dir = path_text(models_dir);
  const auto free_bytes = free_disk_space(models_dir);
  if (!free_bytes) return std::unexpected(shortage(free_bytes.error()));
  status.free_bytes = *free_bytes;
  // Read once from the atomic flag, so it may change just after.
  status.downloading = service.downloading.load();
  return status;
}

std::string models_status_json(const ModelsStatus& status) {
  auto models = nlohmann::ordered_json::array();
  for (const ModelStatus& model : status.models) {
    nlohmann::ordered_json j;
    j["id"] = model.id;
    j["title"] = model.title;
    j["role"] = model.role;
    j["size"] = model.size;
    j["state"] = model_state_text(model.state);
    j["partial_bytes"] = model.partial_bytes;
    j["license"] = model.license;
    j["license_url"] = model.license_url;
    j["optional"] = model.optional;
    models.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["models"] = std::move(models);
  j["ready"] = status.ready;
  j["dir"] = status.dir;
  j["free_bytes"] = status.free_bytes;
  j["remaining_bytes"] = status.remaining_bytes;
  j["total_bytes"] = status.total_bytes;
  j["downloading"] = status.downloading;
  // Compact output; invalid UTF-8 in any string becomes U+FFFD instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<bool, LibraryError> check_vision_model(const Service& service, Store& store) {
  // A stored, non-empty "models_dir" setting wins. A setting that cannot be read or is absent
  // falls back to the default folder without an error.
  std::filesystem::path models_dir = default_models_folder(service);
  if (const auto stored = get_setting(store, "models_dir");
      stored && *stored && !(*stored)->empty()) {
    models_dir = **stored;
  }
  const auto entry = find_model_entry(builtin_manifest().models, VISION_MODEL_ID);
  // No entry with this id in the manifest means not ready, not an error.
  if (!entry) return false;
  const auto file = model_file_state(models_dir, *entry);
  if (!file) return std::unexpected(shortage(file.error()));
  return file->state == ModelState::Ready;
}

}  // namespace tavro
