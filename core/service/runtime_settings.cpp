#include "core/service/runtime_settings.hpp"

#include <cstdlib>

#include "core/service/service.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// An unset runtime setting takes its environment variable; an empty or non-Unicode
// value is no value: an empty TAVRO_MODELS_DIR would otherwise send the engine to the
// working folder while the models status shows the default one.
void fill_from_environment(std::optional<std::string>& member, const char* variable,
                           const EnvironmentLookup& environment) {
  if (member) return;
  auto value = environment(variable);
  if (!value || value->empty() || !is_valid_utf8(*value)) return;
  member = std::move(*value);
}

}  // namespace

std::expected<Settings, LibraryError> load_settings(const Service& service) {
  Store store = TAVRO_TRY(open_store(service));
  Settings settings;
  settings.llama_dir = non_empty(TAVRO_TRY(get_setting(store, "llama_dir")));
  settings.models_dir = non_empty(TAVRO_TRY(get_setting(store, "models_dir")));
  settings.device = non_empty(TAVRO_TRY(get_setting(store, "device")));
  settings.vision = TAVRO_TRY(read_vision_setting(store));
  return settings;
}

std::filesystem::path default_models_folder(const Service& service) {
  return service.db_path.parent_path() / "models";
}

std::expected<std::filesystem::path, LibraryError> models_dir_or_default(const Service& service) {
  const Settings settings = TAVRO_TRY(load_settings(service));
  if (settings.models_dir) return std::filesystem::path(*settings.models_dir);
  return default_models_folder(service);
}

Settings effective_runtime_settings(const Service& service, Settings settings) {
  if (!settings.models_dir || settings.models_dir->empty()) {
    settings.models_dir = default_models_folder(service).string();
  }
  return settings;
}

std::expected<void, LibraryError> save_and_apply_settings(const Service& service,
                                                          const Settings& settings) {
  Store store = TAVRO_TRY(open_store(service));
  // One transaction: a failed write must not leave the runtime settings half saved
  // (a new llama_dir beside an old device, say).
  Settings applied = settings;
  {
    auto transaction = TAVRO_TRY(Transaction::begin(store.db()));
    TAVRO_TRY(set_setting(store, "llama_dir", settings.llama_dir.value_or("")));
    TAVRO_TRY(set_setting(store, "models_dir", settings.models_dir.value_or("")));
    TAVRO_TRY(set_setting(store, "device", settings.device.value_or("")));
    // The switch as stored holds, whatever the caller's record says.
    applied.vision = TAVRO_TRY(read_vision_setting(store));
    TAVRO_TRY(transaction.commit());
  }
  applied = effective_runtime_settings(service, std::move(applied));
  service.engine->configure(applied);
  service.engine->restart();
  return {};
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<bool, LibraryError> complete_settings_from_environment(
    const Service& service, const EnvironmentLookup& environment) {
  Settings completed = TAVRO_TRY(load_settings(service));
  fill_from_environment(completed.llama_dir, "TAVRO_LLAMA_DIR", environment);
  fill_from_environment(completed.models_dir, "TAVRO_MODELS_DIR", environment);
  fill_from_environment(completed.device, "TAVRO_LLAMA_DEVICE", environment);
  const Settings stored = TAVRO_TRY(load_settings(service));
  if (completed == stored) return false;
  TAVRO_TRY(save_and_apply_settings(service, completed));
  return true;
}

}  // namespace tavro
