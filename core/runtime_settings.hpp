// The runtime settings record: where llama-server and the model files are, which
// device to use, and whether image description is on. The engine is configured with
// it; core/service/runtime_settings.hpp stores and loads it.
//
// A plain record: any thread, no ownership.
#pragma once

#include <optional>
#include <string>

namespace tavro {

struct Settings {
  std::optional<std::string> llama_dir;
  std::optional<std::string> models_dir;
  std::optional<std::string> device;
  bool vision = false;

  bool operator==(const Settings&) const = default;
};

}  // namespace tavro
