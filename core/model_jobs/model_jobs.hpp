// The model jobs behind the commands download_models, import_model and enable_vision:
// each runs on a worker thread of its own, claims the Service's `downloading` flag (one
// model job at a time; a second one ends at once with Busy and says nothing), clears
// `cancel_download`, does its file work with progress events, restarts the engine
// whatever the outcome, and ends with exactly one `models_finished` event. Failures
// before the claim or while resolving the models folder send no event.
//
// The flag is released by its claim's destructor and every exception is caught at the
// job's top, so no failure leaves later model jobs refused.
//
// Threads: any worker thread; the Service is shared, the sink may be called from any
// thread. The result is for the worker, which discards it: the page learns the outcome
// from `models_finished`.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "core/errors.hpp"
#include "core/events.hpp"
#include "core/models/manifest.hpp"
#include "core/models/model_work.hpp"

namespace tavro {

class Service;

// What tests change; the defaults are the program's.
struct ModelJobOptions {
  DownloadTuning tuning = {};
  ModelFileSeams seams = {};
  std::chrono::milliseconds report_interval{200};
  std::function<Manifest()> manifest;  // none: the built-in manifest
};

// Fetches or checks every entry that is not optional, in manifest order; the first
// error ends the job.
[[nodiscard]] std::expected<void, ServiceError> download_models_job(
    Service& service, const EventSink& sink, const ModelJobOptions& options = {});

// Makes entry `id` ready from the file at `path`. An id not in the manifest ends the
// job before its claim with Message "okänd modell: {id}".
[[nodiscard]] std::expected<void, ServiceError> import_model_job(
    Service& service, const EventSink& sink, const std::string& id, const std::string& path,
    const ModelJobOptions& options = {});

// Fetches the vision projector if needed, then stores `vision` "1", queues the image,
// PDF and Word documents again and configures the engine with the stored settings.
// Failing to store the switch is the job's error; failures to re-queue, load the
// settings or configure are not.
[[nodiscard]] std::expected<void, ServiceError> enable_vision_job(
    Service& service, const EventSink& sink, const ModelJobOptions& options = {});

}  // namespace tavro
