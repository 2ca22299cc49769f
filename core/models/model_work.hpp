// What the work on one model file (check, download, import) takes from its caller: the
// progress callback, the cancel flag, the waits and limits (a tuning record whose
// defaults are the program's, so tests run in milliseconds) and the seams to the
// network and the disk.
//
// Threads: the records are plain values; the callback and the free-space function are
// called on the worker's thread, the cancel flag is read with atomic loads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/errors.hpp"
#include "core/models/manifest.hpp"
#include "platform/http/http.hpp"

namespace tavro {

enum class ModelPhase { Download, Verify };

// "download" or "verify", as the progress event names the phase.
[[nodiscard]] const char* model_phase_text(ModelPhase phase);

// Called after every block: the entry, the phase, bytes done and bytes in total. In
// Download, done is the part file's size; in Verify, the bytes hashed so far.
using ModelProgress =
    std::function<void(const ModelEntry&, ModelPhase, std::uint64_t done, std::uint64_t total)>;

struct DownloadTuning {
  std::size_t block_size = 1 << 20;                // reading, writing and hashing
  std::uint64_t free_space_reserve = 268'435'456;  // on top of what is still to be written
  int attempts = 6;                                // per file, network failures only
  std::chrono::milliseconds wait_unit{1000};       // after failed attempt a: a units
  std::chrono::milliseconds wait_step{100};        // the cancel flag is polled each step
  std::chrono::milliseconds connect_timeout{20'000};
  // No byte for this long (waiting for the head, or inside the body) fails the attempt.
  // An idle limit rather than one on the whole body: a large file on an ordinary line
  // takes far longer than any fixed limit, and resuming costs nothing.
  std::chrono::milliseconds idle_timeout{30'000};
  int max_redirects = 10;
};

struct ModelFileSeams {
  std::shared_ptr<platform::HttpTransport> transport;  // none: the libcurl transport
  // none: free_disk_space of core/models/model_files.hpp
  std::function<std::uint64_t(const std::filesystem::path&)> free_space;
};

// Everything the file work needs beside the models folder and the entry.
struct ModelWork {
  const std::atomic<bool>& cancel;
  ModelProgress progress;  // may be empty
  DownloadTuning tuning = {};
  ModelFileSeams seams = {};
};

// The free space of `folder` through the seam, else free_disk_space (0 when unknown; a
// shortage of this process, which says nothing of the disk, is the error).
[[nodiscard]] std::expected<std::uint64_t, OsError> available_space(
    const ModelWork& work, const std::filesystem::path& folder);
// The transport of the seam, else the libcurl transport.
[[nodiscard]] std::shared_ptr<platform::HttpTransport> download_transport(const ModelWork& work);

}  // namespace tavro
