// The update commands: check_update (is a strictly newer signed version offered?) and
// install_update (download it with progress, stop watching and the model servers,
// swap in the new files, and end so the exit path starts the new version).
//
// The commands reach the updater through UpdateFacility, so their tests can hand in a
// fake; program_update_facility() is the real one over platform/updater.
//
// Threads: both commands run as router tasks, off the main thread. PendingUpdate's lock
// is held only to replace or take the offer, never across a network operation.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/events.hpp"
#include "core/service/service.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/updater/manifest.hpp"
#include "platform/updater/updater.hpp"

namespace tavro::shell {

inline constexpr std::string_view UPDATE_PROGRESS_EVENT = "tavro-update-progress";
inline constexpr std::string_view NO_PENDING_UPDATE = "Ingen uppdatering väntar.";

using platform::updater::Release;

// An update whose files are written beside their targets, not yet swapped in.
class PreparedUpdate {
 public:
  virtual ~PreparedUpdate() = default;
  // Swaps the new files in; on failure the old ones are back and nothing is left.
  [[nodiscard]] virtual std::expected<void, std::string> install() = 0;
};

class UpdateFacility {
 public:
  virtual ~UpdateFacility() = default;
  // The release the server offers; a failure of any kind is an error text.
  [[nodiscard]] virtual std::expected<std::optional<Release>, std::string> check() = 0;
  // Downloads and verifies the package, then writes its files beside their targets.
  [[nodiscard]] virtual std::expected<std::unique_ptr<PreparedUpdate>, std::string> prepare(
      const Release& release, const platform::updater::DownloadProgress& progress) = 0;
  // Arranges for the exit path to start the new program.
  virtual void request_relaunch() = 0;
};

// Where the running program lives; none when its path cannot be read.
using ProgramFolderLookup = std::function<std::optional<std::filesystem::path>()>;

// The real facility: `config` for the server and key; the folder to install into as
// `program_dir` finds it now. Without one every update is refused with the folder
// "(okänd)" before anything is downloaded.
[[nodiscard]] std::shared_ptr<UpdateFacility> program_update_facility(
    platform::updater::UpdateConfig config,
    const ProgramFolderLookup& program_dir = platform::program_dir);

// The offer check_update found, until install_update takes it.
struct PendingUpdate {
  std::mutex mutex;
  std::optional<Release> offer;  // guarded by mutex
};

// What the commands take besides the Service.
struct UpdateContext {
  std::span<const std::string> arguments;  // the command line, the program's name first
  std::shared_ptr<UpdateFacility> facility;
  PendingUpdate* pending = nullptr;
};

// The UpdateInfo JSON text {"version", "current", "notes"} for an offered release, or
// "null"; an error text only when the library cannot be opened after a release was found.
[[nodiscard]] std::expected<std::string, std::string> check_update(
    const std::shared_ptr<Service>& svc, const UpdateContext& context);

// Ends in the application's exit request with 0 on success (the result is then never
// seen); otherwise the error text to show after "Uppdateringen gick inte att genomföra: ".
[[nodiscard]] std::expected<std::string, std::string> install_update(
    const std::shared_ptr<AppHandle>& app, const std::shared_ptr<Service>& svc,
    const UpdateContext& context);

}  // namespace tavro::shell
