// Set-up and shut-down of the desktop application, without the window: the data
// folder, the model engine, the one shared Service with its stored runtime settings and
// their environment fallbacks; and what closing the window stops. The window layer's
// part (watching, the router, the window itself) is in app.hpp.
//
// Threads: the GTK thread, once, before any command can arrive (set-up), and when the
// window is gone (shut-down, while workers may still run: the Service's own locks and
// flags keep that safe). The Service returned is shared by whoever takes a copy.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/service/runtime_settings.hpp"
#include "core/service/service.hpp"
#include "platform/fs/known_folders.hpp"

namespace tavro::shell {

// The folder name under the user's data folder.
inline constexpr const char* APPLICATION_FOLDER = "tavro";
// The file in the data folder whose lock the one copy using the folder holds.
inline constexpr const char* DATA_FOLDER_LOCK = "tavro.lock";

// What set-up takes from the machine; the defaults are the real ones.
struct SetupInputs {
  std::vector<std::string> args;  // after the program path
  EnvironmentLookup environment = process_environment;
  std::optional<std::filesystem::path> executable = platform::executable_path();
  std::function<std::expected<platform::UserFolders, std::error_code>()> user_folders =
      platform::user_folders;
};

// $XDG_DATA_HOME/tavro when that variable holds an absolute path, else
// $HOME/.local/share/tavro; an error text when neither can be had.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_data_folder(
    const EnvironmentLookup& environment);

// The data folder set-up uses: the default resolved first (its failure ends set-up even
// with --data-dir), then the folder --data-dir names.
[[nodiscard]] std::expected<std::filesystem::path, std::string> chosen_data_folder(
    const SetupInputs& inputs);

// The text a copy of the program ends with when another copy uses its data folder.
[[nodiscard]] std::string already_running_text(const std::filesystem::path& data_dir);

// That text when another copy holds the lock of the data folder `inputs` choose now;
// none otherwise. A look only, for telling the user before the window layer starts:
// build_service takes the lock.
[[nodiscard]] std::optional<std::string> running_copy_text(const SetupInputs& inputs);

// Creates `folder` and every missing parent, each new one with mode 0700 (existing ones
// are left as they are); "filfel: …" with the system's message on failure, also when
// something other than a folder is in the way.
[[nodiscard]] std::expected<void, std::string> create_data_folder(
    const std::filesystem::path& folder);

// Steps up to and including the environment fallbacks: the data folder chosen (the
// default is resolved first, so its failure ends set-up even with --data-dir) and
// created, its lock taken (refused with already_running_text while another copy, or
// the page's test host, holds it; kept until the returned Service is gone, so in the
// program until it ends), the model servers' key files left in its temp folder by a
// copy that ended without its shut-down deleted (a temp folder this process lacked the
// descriptors or memory to list ends set-up with the shortage's text; one that fails
// otherwise leaves them to the clearing of temp/), the LocalEngine made (when the
// executable is known, its llama folder from the executable's folder, and its PDF
// extractor running the executable with the engine library from TAVRO_PDFIUM_DIR or
// beside it) and configured with the stored settings, the known folders (a user-dirs
// file this process lacked the descriptors or memory to read ends set-up with the
// shortage's text) and the program folder filled in, and each unset runtime setting
// taken from TAVRO_LLAMA_DIR, TAVRO_MODELS_DIR or TAVRO_LLAMA_DEVICE and stored. No
// model server starts. The error is the display text of what failed.
[[nodiscard]] std::expected<std::shared_ptr<Service>, std::string> build_service(
    const SetupInputs& inputs);

// Finishes, on a thread of its own, a clear of the index that a crash or a signal ended
// midway (core/index/clear_index.hpp), beside the start, before the user works with a
// library half deleted; a failure, or a thread that cannot be started, is left to the
// next scan, which finishes it too. The
// program and the page's test host call it right after build_service.
void finish_begun_clear_in_background(const std::shared_ptr<Service>& service);

// What closing the window does: watching stopped (state "stopped") and both model
// servers stopped for good. Nothing without a Service (set-up failed before making one).
void shut_down(const std::shared_ptr<Service>& service) noexcept;

}  // namespace tavro::shell
