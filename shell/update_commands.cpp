#include "shell/update_commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/status/state_snapshot.hpp"
#include "core/store/settings.hpp"
#include "core/watch/watching.hpp"
#include "shell/version.hpp"

namespace tavro::shell {
namespace {

constexpr std::string_view NULL_JSON = "null";

bool has_data_dir_option(std::span<const std::string> arguments) {
  return arguments.size() > 1 &&
         std::ranges::find(arguments.subspan(1), "--data-dir") != arguments.end();
}

// The switch as the library holds it; none when the library cannot be opened.
std::expected<bool, std::string> update_check_enabled(const Service& svc) {
  auto store = open_store(svc);
  if (!store) return std::unexpected(ServiceError(store.error()).text());
  return is_update_check_enabled(*store);
}

std::string update_info_json(const Release& release) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["version"] = release.version;
  info["current"] = PROGRAM_VERSION;
  info["notes"] = release.notes ? nlohmann::ordered_json(*release.notes) : nullptr;
  return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  nlohmann::ordered_json progress = nlohmann::ordered_json::object();
  progress["downloaded"] = downloaded;
  progress["total"] = total ? nlohmann::ordered_json(*total) : nullptr;
  return progress.dump();
}

}  // namespace

std::expected<std::string, std::string> check_update(const std::shared_ptr<Service>& svc,
                                                     const UpdateContext& context) {
  if (has_data_dir_option(context.arguments)) return std::string(NULL_JSON);
  if (const auto enabled = update_check_enabled(*svc); !enabled || !*enabled) {
    return std::string(NULL_JSON);
  }
  auto found = context.facility->check();
  if (!found || !*found) return std::string(NULL_JSON);
  Release release = std::move(**found);

  // The user may have turned the switch off while the manifest travelled.
  const auto enabled = update_check_enabled(*svc);
  if (!enabled) return std::unexpected(enabled.error());
  const auto offered = parse_version(release.version);
  const auto running = parse_version(PROGRAM_VERSION);
  if (!*enabled || !offered || !running || !is_newer(*offered, *running)) {
    return std::string(NULL_JSON);
  }
  std::string info = update_info_json(release);
  {
    std::lock_guard lock(context.pending->mutex);
    context.pending->offer = std::move(release);
  }
  return info;
}

std::expected<std::string, std::string> install_update(const std::shared_ptr<AppHandle>& app,
                                                       const std::shared_ptr<Service>& svc,
                                                       const UpdateContext& context) {
  std::optional<Release> offer;
  {
    std::lock_guard lock(context.pending->mutex);
    offer = std::exchange(context.pending->offer, std::nullopt);
  }
  if (!offer) return std::unexpected(std::string(NO_PENDING_UPDATE));

  // Download, signature, archive and the new files' writing: everything that can fail
  // before the swap happens while watching and the servers still run.
  auto prepared = context.facility->prepare(
      *offer, [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        static_cast<void>(
            emit_event(app.get(), UPDATE_PROGRESS_EVENT, progress_json(downloaded, total)));
      });
  if (!prepared) return std::unexpected(prepared.error());

  stop_watch(*svc);
  // restart, not shutdown: a shut-down engine never starts again, and after a failed
  // installation the servers must start when next needed.
  svc->engine->restart();
  if (auto installed = (*prepared)->install(); !installed) {
    // Watching was stopped for the swap; the page learns it runs again.
    restart_watch(app, svc);
    return std::unexpected(installed.error());
  }
  context.facility->request_relaunch();
  if (app) app->request_exit(0);
  return std::string(NULL_JSON);
}

}  // namespace tavro::shell
