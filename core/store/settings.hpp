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
//   clearing_index  "1" while a clear of the index is unfinished (core/index/documents.hpp)
//
// Loading, completing, saving and applying the runtime settings, which needs the
// Service and its Engine, is core/service/runtime_settings.hpp.
//
// Threads: every function works on the caller's Store on the caller's thread. The
// switch readers never fail: a failed read counts as an absent key.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime_settings.hpp"
#include "core/store/db.hpp"

namespace tavro {

class Store;

// The value of `key`, or none when the key is absent.
[[nodiscard]] DbResult<std::optional<std::string>> get_setting(Store& store, std::string_view key);
// Inserts or replaces the value of `key`.
[[nodiscard]] DbResult<void> set_setting(Store& store, std::string_view key,
                                         std::string_view value);
// Removes `key`, so that it reads as absent; not an error if it was absent.
[[nodiscard]] DbResult<void> delete_setting(Store& store, std::string_view key);

// The lenient switches: see the table above. The `ocr` switch without a stored choice is
// whether text recognition is available, or the error when this process lacked the
// memory or descriptors to look.
[[nodiscard]] std::expected<bool, std::error_code> is_ocr_enabled(Store& store);
bool is_memory_enabled(Store& store);
bool is_update_check_enabled(Store& store);
// The stored vision switch; a failed read is returned (the state snapshot and saving
// must not mistake it for "off").
[[nodiscard]] DbResult<bool> read_vision_setting(Store& store);
// As read_vision_setting, with a failed read counting as off.
bool is_vision_enabled(Store& store);

// {"llama_dir", "models_dir", "device" (string or null), "vision" (bool)}, in order.
nlohmann::ordered_json settings_to_json(const Settings& settings);
// Writes the member "settings" of `object`.
void serialize_settings(nlohmann::ordered_json& object, const Settings& settings);

}  // namespace tavro
