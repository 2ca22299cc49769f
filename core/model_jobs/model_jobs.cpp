/*
 * Runs the three model jobs: fetching the required models, importing one model from a file, and
 * turning vision on. guarded_job keeps any exception from leaving a job. run_frame claims
 * service.downloading, clears the cancel flag, finds the models folder and runs the job's work
 * with a progress reporter. It then restarts the engine, sends ModelsFinishedEvent and releases
 * the claim. The work reports failure as text, which run_frame turns into ServiceError::Message.
 * Import and vision look up their manifest entry before the frame, so a missing entry fails
 * without the claim or an event.
 */
#include "core/model_jobs/model_jobs.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "core/index/documents.hpp"
#include "core/models/download.hpp"
#include "core/models/import.hpp"
#include "core/models/progress_reporter.hpp"
#include "core/service/runtime_settings.hpp"
#include "core/service/service.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view VISION_ENTRY = "gemma-4-e4b-mmproj";

// A job's own work: none on success, else the error's text.
using JobWork =
    std::function<std::optional<std::string>(const fs::path& models_dir, const ModelWork& work)>;

// Rethrowing is how the captured exception's type is recovered: a std::exception adds its what(),
// anything else gets the bare text.
std::string exception_text(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    return std::string("internt fel: ") + e.what();
  } catch (...) {
    return "internt fel";
  }
}

std::optional<std::string> error_text(const std::expected<void, DownloadError>& result) {
  if (result) return std::nullopt;
  return fmt_download_error(result.error());
}

Manifest job_manifest(const ModelJobOptions& options) {
  // A manifest supplied through the options replaces the built-in one.
  return options.manifest ? options.manifest() : builtin_manifest();
}

// The frame the three jobs share, after their own first steps.
std::expected<void, ServiceError> run_frame(Service& service, const EventSink& sink,
                                            const ModelJobOptions& options, const JobWork& job) {
  // While another job holds the flag, this one returns here without an event.
  auto claim = claim_flag(service.downloading);
  if (!claim) return std::unexpected(claim.error());
  // The flag is cleared only after the claim, so a cancel left over from an earlier job cannot
  // stop this one.
  service.cancel_download.store(false);
  auto models_dir = models_dir_or_default(service);
  // On this return no ModelsFinishedEvent is sent, and the claim is released by its destructor.
  if (!models_dir) return std::unexpected(ServiceError(models_dir.error()));

  ModelProgressReporter reporter(sink, options.report_interval);
  std::optional<std::string> error;
  try {
    error = job(*models_dir, ModelWork{service.cancel_download, reporter.callback(), options.tuning,
                                       options.seams});
  } catch (...) {
    // A throwing job still goes on to the restart and the event, with the exception's text as its
    // error.
    error = exception_text(std::current_exception());
  }
  // Servers started with the old files stop; the next use starts them from the new ones.
  try {
    service.engine->restart();
  } catch (...) {
    // The first error wins: restart's failure is reported only when the work succeeded.
    if (!error) error = exception_text(std::current_exception());
  }
  // The event goes out while the claim is still held.
  sink(ModelsFinishedEvent{error});
  claim->release();
  if (error) return std::unexpected(ServiceError::Message{*error});
  return {};
}

// Runs a whole job; nothing thrown leaves it (the claim, if taken, is released by its
// destructor on the way out).
template <class Body>
std::expected<void, ServiceError> guarded_job(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return std::unexpected(ServiceError::Message{exception_text(std::current_exception())});
  }
}

// Stores the switch and queues the documents that images appear in again; only the
// switch's failure is reported.
std::optional<std::string> switch_vision_on(Service& service) {
  // A store that cannot be opened is reported, and the switch is not stored.
  auto store = open_store(service);
  if (!store) return store.error().text();
  if (auto stored = set_setting(*store, "vision", "1"); !stored) {
    return LibraryError(stored.error()).text();
  }
  (void)requeue_for_vision(*store);
  return std::nullopt;
}

}  // namespace

std::expected<void, ServiceError> download_models_job(Service& service, const EventSink& sink,
                                                      const ModelJobOptions& options) {
  return guarded_job([&]() -> std::expected<void, ServiceError> {
    return run_frame(service, sink, options,
                     [&](const fs::path& models_dir, const ModelWork& work) {
                       for (const ModelEntry& entry : job_manifest(options).models) {
                         // Optional entries are skipped. The first required entry that fails ends
                         // the loop, and later entries are not tried.
                         if (entry.optional) continue;
                         if (auto error = error_text(ensure_model_file(models_dir, entry, work))) {
                           return error;
                         }
                       }
                       return std::optional<std::string>();
                     });
  });
}

std::expected<void, ServiceError> import_model_job(Service& service, const EventSink& sink,
                                                   const std::string& id, const std::string& path,
                                                   const ModelJobOptions& options) {
  return guarded_job([&]() -> std::expected<void, ServiceError> {
    const Manifest manifest = job_manifest(options);
    // The lookup comes before run_frame, so an unknown id neither claims the flag nor sends an
    // event.
    const auto entry = find_model_entry(manifest.models, id);
    if (!entry) {
      return std::unexpected(
          ServiceError::Message{fmt_download_error(DownloadError::UnknownModel{id})});
    }
    return run_frame(service, sink, options,
                     [&](const fs::path& models_dir, const ModelWork& work) {
                       return error_text(import_model_file(models_dir, *entry, path, work));
                     });
  });
}

std::expected<void, ServiceError> enable_vision_job(Service& service, const EventSink& sink,
                                                    const ModelJobOptions& options) {
  return guarded_job([&]() -> std::expected<void, ServiceError> {
    const Manifest manifest = job_manifest(options);
    const auto entry = find_model_entry(manifest.models, VISION_ENTRY);
    if (!entry) return std::unexpected(ServiceError::Message{"bildmodellen saknas i manifestet"});
    return run_frame(
        service, sink, options,
        [&](const fs::path& models_dir, const ModelWork& work) -> std::optional<std::string> {
          if (auto error = error_text(ensure_model_file(models_dir, *entry, work))) {
            return error;
          }
          // The engine is reconfigured even when storing the switch failed. If the settings cannot
          // be loaded, configure is skipped without an error.
          auto error = switch_vision_on(service);
          if (auto settings = load_settings(service)) {
            service.engine->configure(effective_runtime_settings(service, *std::move(settings)));
          }
          return error;
        });
  });
}

}  // namespace tavro
