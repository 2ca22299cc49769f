#include "core/index/documents.hpp"
#include "core/status/state_snapshot.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/extract/ocr.hpp"
#include "core/store/memory.hpp"
#include "core/models/models_status.hpp"
#include "core/result.hpp"
#include "core/service/runtime_settings.hpp"
#include "core/service/service.hpp"
#include "core/store/settings.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

// Step 2: the root, its rules and the missing folders; all empty without a root. The
// root's availability is the library's one word on it (core/index/root_mounts.hpp): a
// root a scan found away (failing, or its path naming no folder) stays away here until
// a scan lists it whole, whatever its first entries say now. A look that finds it away
// first tells watching, whose rescan marks the documents to agree. A look this process
// could not make changes nothing here.
LibraryResult<void> read_root(const Service& service, Store& store, const MountPoints& mounts,
                              StateSnapshot& snapshot) {
  const auto source = TAVRO_TRY(first_source_id(store));
  if (!source) return {};
  const std::filesystem::path root = TAVRO_TRY(source_root_path(store, *source));
  snapshot.root = decode_utf8_lossy(root.native());
  const RootPresence presence = TAVRO_TRY(find_root_presence(store, root, mounts));
  if (presence.away_unrecorded()) ring_root_health_bell(service);
  snapshot.folders = TAVRO_TRY(load_folder_rules(store, *source));
  if (presence.shortage) {
    // This process lacked the descriptors or memory to look: that says nothing of the
    // root, so the library's word stands, and no folder is told missing.
    snapshot.root_available = !presence.recorded_away();
    return {};
  }
  snapshot.root_available = presence.available;
  auto missing = missing_folders(store, *source, root, presence);
  if (!missing && !std::holds_alternative<LibraryError::Shortage>(missing.error().value)) {
    return std::unexpected(std::move(missing.error()));
  }
  if (missing) snapshot.missing_folders = std::move(*missing);
  return {};
}

}  // namespace

ServiceResult<StateSnapshot> build_state_snapshot(const Service& service,
                                                  const MountPoints& mounts) {
  StateSnapshot snapshot;
  auto store = TAVRO_TRY(open_store(service));
  TAVRO_TRY(read_root(service, store, mounts, snapshot));
  const WatchStatus watch = service.watch_status.get();
  snapshot.watch_state = watch.state;
  snapshot.watch_message = watch.message;
  snapshot.status_counts = TAVRO_TRY(count_documents_by_status(store));
  snapshot.models_ready = TAVRO_TRY(build_models_status(service)).ready;
  // A look for the recognition data or the projector this process could not make fails
  // the snapshot: the page keeps what it showed.
  const auto short_of = [](const std::error_code& error) {
    return std::unexpected(ServiceError(LibraryError::shortage(error)));
  };
  const auto ocr = is_ocr_enabled(store);
  if (!ocr) return short_of(ocr.error());
  snapshot.ocr = *ocr;
  snapshot.vision = TAVRO_TRY(read_vision_setting(store));
  snapshot.vision_ready = TAVRO_TRY(check_vision_model(service, store));
  const auto available = ocr_available();
  if (!available) return short_of(available.error());
  snapshot.ocr_available = *available;
  snapshot.busy = service.job_busy.load();
  snapshot.settings = TAVRO_TRY(load_settings(service));
  // The published status: a server start under way never holds this up.
  snapshot.engine = service.engine->engine_status();
  snapshot.version = std::string(PROGRAM_VERSION);
  snapshot.memory = is_memory_enabled(store);
  snapshot.memory_count = TAVRO_TRY(count_memories(store));
  snapshot.update_check = is_update_check_enabled(store);
  return snapshot;
}

std::string state_snapshot_json(const StateSnapshot& snapshot) {
  using nlohmann::ordered_json;
  ordered_json object = ordered_json::object();
  object["root"] = snapshot.root ? ordered_json(*snapshot.root) : ordered_json(nullptr);
  object["root_available"] = snapshot.root_available;
  object["folders"] = ordered_json::array();
  for (const FolderRule& rule : snapshot.folders)
    object["folders"].push_back(folder_rule_json(rule));
  object["missing_folders"] = snapshot.missing_folders;
  object["status_counts"] = ordered_json::array();
  for (const auto& [status, count] : snapshot.status_counts) {
    object["status_counts"].push_back(ordered_json::array({status, count}));
  }
  object["models_ready"] = snapshot.models_ready;
  object["ocr"] = snapshot.ocr;
  object["vision"] = snapshot.vision;
  object["vision_ready"] = snapshot.vision_ready;
  object["ocr_available"] = snapshot.ocr_available;
  object["watch_state"] = snapshot.watch_state;
  object["watch_message"] = snapshot.watch_message;
  object["busy"] = snapshot.busy;
  serialize_settings(object, snapshot.settings);
  const EngineStatus& engine = snapshot.engine;
  object["engine"] = {{"embedding", engine.embedding},
                      {"generation", engine.generation},
                      {"embedding_device", engine.embedding_device},
                      {"generation_device", engine.generation_device},
                      {"message", engine.message}};
  object["version"] = snapshot.version;
  object["memory"] = snapshot.memory;
  object["memory_count"] = snapshot.memory_count;
  object["update_check"] = snapshot.update_check;
  return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ServiceResult<std::string> get_state(const Service& service) {
  return state_snapshot_json(TAVRO_TRY(build_state_snapshot(service)));
}

}  // namespace tavro
