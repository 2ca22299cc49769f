/*
 * Keeps settings as text rows keyed by name on the Store's connection, turns stored texts into
 * switches, and turns the runtime Settings record into JSON. Each lenient switch reader goes
 * through read_leniently, which gives the same empty result for a failed query as for an absent
 * key, so every switch compares an optional against a literal text. Only the vision switch also
 * has a reader that passes the error on.
 */
#include "core/store/settings.hpp"

#include <nlohmann/json.hpp>

#include "core/store/store.hpp"
#include "platform/ocr/ocr.hpp"

namespace tavro {
namespace {

// The stored value of a switch, or none when it is absent or cannot be read.
std::optional<std::string> read_leniently(Store& store, std::string_view key) {
  auto value = get_setting(store, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  // An unset optional becomes JSON null, not an empty string.
  if (!text) return nullptr;
  return *text;
}

}  // namespace

DbResult<std::optional<std::string>> get_setting(Store& store, std::string_view key) {
  auto stmt = TAVRO_TRY(store.db().prepare("SELECT value FROM settings WHERE key = ?1"));
  stmt.bind(1, key);
  // No row means the key is absent; key is the primary key, so at most one row comes back.
  if (!TAVRO_TRY(stmt.step())) return std::nullopt;
  return stmt.column_text(0);
}

DbResult<void> set_setting(Store& store, std::string_view key, std::string_view value) {
  // The upsert keeps one row per key: writing an existing key replaces its value instead of
  // failing on the primary key.
  return store.db().execute(
      "INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
      key, value);
}

DbResult<void> delete_setting(Store& store, std::string_view key) {
  return store.db().execute("DELETE FROM settings WHERE key = ?1", key);
}

std::expected<bool, std::error_code> is_ocr_enabled(Store& store) {
  const auto value = read_leniently(store, "ocr");
  // An optional equals a text only when it holds that text, so an absent or unreadable key falls
  // through to the machine check.
  if (value == "1") return true;
  if (value == "0") return false;
  return platform::look_for_ocr();
}

// nullopt != "0" holds, so an absent or unreadable key reads as on.
bool is_memory_enabled(Store& store) { return read_leniently(store, "memory_enabled") != "0"; }

bool is_update_check_enabled(Store& store) { return read_leniently(store, "update_check") != "0"; }

DbResult<bool> read_vision_setting(Store& store) {
  const auto value = TAVRO_TRY(get_setting(store, "vision"));
  // An absent key is unequal to "1" and reads as off, while a query error is returned by
  // TAVRO_TRY.
  return value == "1";
}

bool is_vision_enabled(Store& store) { return read_vision_setting(store).value_or(false); }

nlohmann::ordered_json settings_to_json(const Settings& settings) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["llama_dir"] = optional_text(settings.llama_dir);
  object["models_dir"] = optional_text(settings.models_dir);
  object["device"] = optional_text(settings.device);
  object["vision"] = settings.vision;
  return object;
}

void serialize_settings(nlohmann::ordered_json& object, const Settings& settings) {
  object["settings"] = settings_to_json(settings);
}

}  // namespace tavro
