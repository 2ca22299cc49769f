// The settings: the key/value table `settings` (all values text) and the runtime
// settings record that the engine is configured with.
//
// Keys: ocr, vision, memory_enabled, update_check (switches "1"/"0"), llama_dir,
// models_dir, device (texts; the empty text means unset), current_conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace tavro {

class Store;

// The runtime settings: where llama-server and the model files are, which device to
// use, and whether image description is on.
struct Settings {
  std::optional<std::string> llama_dir;
  std::optional<std::string> models_dir;
  std::optional<std::string> device;
  bool vision = false;

  bool operator==(const Settings&) const = default;
};

// The value of `key`, or none when the key is absent.
[[nodiscard]] DbResult<std::optional<std::string>> get_setting(Store& store, std::string_view key);
// Inserts or replaces the value of `key`.
[[nodiscard]] DbResult<void> set_setting(Store& store, std::string_view key,
                                         std::string_view value);

}  // namespace tavro
