/*
 * Turns the text key/value settings table into switches and into the runtime Settings record the
 * engine is configured with. The switch readers go through read_leniently, which treats a failed
 * read as an absent key; load_settings and read_vision_setting pass failures on instead. Saving
 * writes the three runtime texts in one transaction and rereads the stored vision switch. It then
 * fills in the default models folder and configures and restarts the engine.
 * complete_settings_from_environment fills unset values from environment variables and saves only
 * when that changed something.
 */
#include "core/settings.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/service/service.hpp"
#include "core/store.hpp"
#include "core/unicode.hpp"
#include "platform/ocr/ocr.hpp"

namespace tavro {
namespace {

// The stored value of a switch, or none when it is absent or cannot be read.
std::optional<std::string> read_leniently(Store& store, std::string_view key) {
  // A failed read becomes none here; a successful read yields the inner optional, which is none
  // for an absent key.
  auto value = get_setting(store, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Turns the stored empty text, which save_and_apply_settings writes for an unset value, back into
// none.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// An unset runtime setting takes its environment variable; an empty or non-Unicode
// value is no value: an empty TAVRO_MODELS_DIR would otherwise send the engine to the
// working folder while the models status shows the default one.
void fill_from_environment(std::optional<std::string>& member, const char* variable,
                           const EnvironmentLookup& environment) {
  // Because load_settings already maps the stored "" to none, a value saved as empty still counts
  // as unset and can be filled; any non-empty stored value wins over the environment.
  if (member) return;
  auto value = environment(variable);
  if (!value || value->empty() || !is_valid_utf8(*value)) return;
  member = std::move(*value);
}

// An unset text is written as JSON null, and a set one as a string, even when that string is
// empty.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

DbResult<std::optional<std::string>> get_setting(Store& store, std::string_view key) {
  auto stmt = TAVRO_TRY(store.db().prepare("SELECT value FROM settings WHERE key = ?1"));
  stmt.bind(1, key);
  // No row means the key was never written, which gives none rather than an error.
  if (!TAVRO_TRY(stmt.step())) return std::nullopt;
  return stmt.column_text(0);
}

DbResult<void> set_setting(Store& store, std::string_view key, std::string_view value) {
  return store.db().execute(
      "INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
      key, value);
}

bool is_ocr_enabled(Store& store) {
  const auto value = read_leniently(store, "ocr");
  // Comparing the optional with a literal is false when it holds nothing, so an absent or
  // unreadable key falls through to whether recognition is available.
  if (value == "1") return true;
  if (value == "0") return false;
  return platform::ocr_available();
}

// Anything but exactly "0" is on, including an absent key or a value such as "false".
bool is_memory_enabled(Store& store) { return read_leniently(store, "memory_enabled") != "0"; }

bool is_update_check_enabled(Store& store) { return read_leniently(store, "update_check") != "0"; }

DbResult<bool> read_vision_setting(Store& store) {
  const auto value = TAVRO_TRY(get_setting(store, "vision"));
  // Only exactly "1" is on and an absent key gives false; a failed read has already returned
  // through TAVRO_TRY.
  return value == "1";
}

bool is_vision_enabled(Store& store) { return read_vision_setting(store).value_or(false); }

std::expected<Settings, LibraryError> load_settings(const Service& service) {
  Store store = TAVRO_TRY(open_store(service));
  Settings settings;
  // Each TAVRO_TRY returns the first read error; the vision switch is read after the three texts.
  settings.llama_dir = non_empty(TAVRO_TRY(get_setting(store, "llama_dir")));
  settings.models_dir = non_empty(TAVRO_TRY(get_setting(store, "models_dir")));
  settings.device = non_empty(TAVRO_TRY(get_setting(store, "device")));
  settings.vision = TAVRO_TRY(read_vision_setting(store));
  return settings;
}

std::filesystem::path default_models_folder(const Service& service) {
  // For example, a library file at /data/lib.db gives /data/models.
  return service.db_path.parent_path() / "models";
}

std::expected<std::filesystem::path, LibraryError> models_dir_or_default(const Service& service) {
  const Settings settings = TAVRO_TRY(load_settings(service));
  if (settings.models_dir) return std::filesystem::path(*settings.models_dir);
  return default_models_folder(service);
}

Settings effective_runtime_settings(const Service& service, Settings settings) {
  // Checks for empty as well as absent, because a caller's record may hold "" where load_settings
  // would have given none.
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
    // Every TAVRO_TRY in this block returns before commit, so the engine is reached only after all
    // three writes and the vision read succeed.
    auto transaction = TAVRO_TRY(Transaction::begin(store.db(), Transaction::Mode::Immediate));
    TAVRO_TRY(set_setting(store, "llama_dir", settings.llama_dir.value_or("")));
    TAVRO_TRY(set_setting(store, "models_dir", settings.models_dir.value_or("")));
    TAVRO_TRY(set_setting(store, "device", settings.device.value_or("")));
    // The switch as stored holds, whatever the caller's record says.
    applied.vision = TAVRO_TRY(read_vision_setting(store));
    TAVRO_TRY(transaction.commit());
  }
  // The stored models_dir stays empty when unset; only the record handed to the engine gets the
  // default folder.
  applied = effective_runtime_settings(service, std::move(applied));
  service.engine->configure(applied);
  // Runs on every save, so a save with unchanged values still restarts the engine.
  service.engine->restart();
  return {};
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable comes back as "" here; fill_from_environment is what treats it as unset.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<bool, LibraryError> complete_settings_from_environment(
    const Service& service, const EnvironmentLookup& environment) {
  Settings completed = TAVRO_TRY(load_settings(service));
  fill_from_environment(completed.llama_dir, "TAVRO_LLAMA_DIR", environment);
  fill_from_environment(completed.models_dir, "TAVRO_MODELS_DIR", environment);
  fill_from_environment(completed.device, "TAVRO_LLAMA_DEVICE", environment);
  // Loaded again for the comparison. The two records are equal when no variable filled a gap, for
  // example when all three values were already stored or every variable was unset.
  const Settings stored = TAVRO_TRY(load_settings(service));
  if (completed == stored) return false;
  TAVRO_TRY(save_and_apply_settings(service, completed));
  return true;
}

DbResult<std::int64_t> requeue_for_vision(Store& store) {
  // Images match by the image/ prefix, PDFs by exact type and Word files by any type containing
  // wordprocessingml; orphan rows are left untouched.
  TAVRO_TRY(store.db().execute(
      "UPDATE documents SET status = 'queued', error = '', hash = NULL\n"
      "             WHERE status != 'orphan' AND (media_type LIKE 'image/%' OR media_type = "
      "'application/pdf' OR media_type LIKE '%wordprocessingml%')"));
  return store.db().changes();
}

nlohmann::ordered_json settings_to_json(const Settings& settings) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["llama_dir"] = optional_text(settings.llama_dir);
  object["models_dir"] = optional_text(settings.models_dir);
  object["device"] = optional_text(settings.device);
  // Vision is always a plain boolean, never null.
  object["vision"] = settings.vision;
  return object;
}

void serialize_settings(nlohmann::ordered_json& object, const Settings& settings) {
  object["settings"] = settings_to_json(settings);
}

}  // namespace tavro
