// The update settings fixed at build time (CMake cache: TAVRO_UPDATE_HOST and
// TAVRO_UPDATE_PUBLIC_KEY); there is no built-in key, and nothing is read at run time.
#include "platform/updater/updater.hpp"

#ifndef TAVRO_UPDATE_HOST
#error "TAVRO_UPDATE_HOST comes from the build settings"
#endif
#ifndef TAVRO_UPDATE_PUBLIC_KEY
#error "TAVRO_UPDATE_PUBLIC_KEY comes from the build settings"
#endif

namespace tavro::platform::updater {

std::string built_in_update_host() { return TAVRO_UPDATE_HOST; }

UpdateConfig built_in_update_config() {
  UpdateConfig config;
  config.manifest_url = "https://" + built_in_update_host() + "/downloads/tavro/update.json";
  config.public_key = TAVRO_UPDATE_PUBLIC_KEY;
  return config;
}

}  // namespace tavro::platform::updater
