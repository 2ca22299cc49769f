// The settings: the key/value table `settings` (all values text) and the runtime
// settings record that the engine is configured with. The library file is the only
// place settings live; nothing here is cached, so every reader sees the stored value.
//
// Keys and how they read:
//   ocr             "1" on, "0" off; anything else (or a failed read): on exactly when
//                   text recognition is available on this machine
//   vision          on only for exactly "1"
//   memory_enabled  off only for exactly "0"
//   update_check    off only for exactly "0"
//   llama_dir, models_dir, device   texts; the empty text means unset
//   current_conversation            id of the conversation new questions join
//
// Threads: every function works on the caller's Store (or opens its own from the
// Service) on the caller's thread. The switch readers never fail: a failed read counts
// as an absent key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/runtime_settings.hpp"

namespace tavro {

class Store;
class Service;

// The value of `key`, or none when the key is absent.
[[nodiscard]] DbResult<std::optional<std::string>> get_setting(Store& store, std::string_view key);
// Inserts or replaces the value of `key`.
[[nodiscard]] DbResult<void> set_setting(Store& store, std::string_view key,
                                         std::string_view value);

// The lenient switches: see the table above.
bool is_ocr_enabled(Store& store);
bool is_memory_enabled(Store& store);
bool is_update_check_enabled(Store& store);
// The stored vision switch; a failed read is returned (the state snapshot and saving
// must not mistake it for "off").
[[nodiscard]] DbResult<bool> read_vision_setting(Store& store);
// As read_vision_setting, with a failed read counting as off.
bool is_vision_enabled(Store& store);

// The stored runtime settings, on a Store of their own. An empty text is absent.
[[nodiscard]] std::expected<Settings, LibraryError> load_settings(const Service& service);
// The data folder (the library file's folder) joined with "models".
std::filesystem::path default_models_folder(const Service& service);
// `models_dir` of load_settings, else the default models folder.
[[nodiscard]] std::expected<std::filesystem::path, LibraryError> models_dir_or_default(
    const Service& service);
// `settings` with an absent or empty models_dir replaced by the default models folder:
// what every configure of the Engine receives.
Settings effective_runtime_settings(const Service& service, Settings settings);

// Stores llama_dir, models_dir and device (absent as the empty text) in one
// transaction, then configures the Engine with them (completed by
// effective_runtime_settings) and the stored vision switch, and restarts it, even when nothing
// changed. `vision` of the argument is ignored: the switch changes only when the projector is
// enabled or disabled. On failure nothing is stored and the Engine is not touched.
[[nodiscard]] std::expected<void, LibraryError> save_and_apply_settings(const Service& service,
                                                                        const Settings& settings);

// Reads one environment variable; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_environment(const char* name);

// The start-up completion: each runtime setting that is unset takes the value of
// TAVRO_LLAMA_DIR, TAVRO_MODELS_DIR or TAVRO_LLAMA_DEVICE (a variable that is unset,
// empty or not valid UTF-8 counts as unset). When that changes the stored record, the
// completed record goes through save_and_apply_settings, so the value is stored once
// and later starts no longer look at the environment. Returns whether it saved.
[[nodiscard]] std::expected<bool, LibraryError> complete_settings_from_environment(
    const Service& service, const EnvironmentLookup& environment = process_environment);

// Queues every non-orphan image, PDF and Word document again, error and hash cleared,
// so the next index run reads it with or without image descriptions. Returns how many.
[[nodiscard]] DbResult<std::int64_t> requeue_for_vision(Store& store);

// {"llama_dir", "models_dir", "device" (string or null), "vision" (bool)}, in order.
nlohmann::ordered_json settings_to_json(const Settings& settings);
// Writes the member "settings" of `object`.
void serialize_settings(nlohmann::ordered_json& object, const Settings& settings);

}  // namespace tavro
