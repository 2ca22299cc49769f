// The runtime settings as the Service keeps them: loaded from the library, completed
// from the environment at start, saved, and applied to the Engine. The table and its
// keys are core/store/settings.hpp; the record is core/runtime_settings.hpp.
//
// Threads: each function opens its own Store on the caller's thread; configure and
// restart take the Engine's own locks.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/runtime_settings.hpp"

namespace tavro {

class Service;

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

}  // namespace tavro
