// The state snapshot: the whole library state the page redraws from, gathered in one
// call (the command get_state, at start and after every change). Its JSON form, member
// for member, is docs/formats/state-snapshot.md.
//
// Threads: any; the router runs get_state as a task, off the window's thread, since its
// counts grow with the library (a walk of the documents table). It reads
// committed data through its own connections, copies the watch status under its lock,
// reads the admission flag atomically and takes the Engine's published status, so it
// never waits for a model server to start; the parts of one snapshot may come from
// slightly different moments. The snapshot belongs to the caller; nothing is changed by
// taking one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/root_mounts.hpp"
#include "core/runtime/engine.hpp"
#include "core/runtime_settings.hpp"
#include "core/store/store.hpp"

namespace tavro {

class Service;

#ifndef TAVRO_PROGRAM_VERSION
#error "TAVRO_PROGRAM_VERSION comes from the build settings (the CMake project's version)"
#endif

// The program version the page shows and the update check compares.
inline constexpr std::string_view PROGRAM_VERSION = TAVRO_PROGRAM_VERSION;

struct StateSnapshot {
  std::optional<std::string> root;  // the root folder as text (bytes not UTF-8 replaced)
  // The root is a folder, not the empty folder a drive that is gone was mounted on, and
  // not one whose listing a scan found failing for its drive and has not listed whole
  // since (core/index/root_mounts.hpp).
  bool root_available = false;
  std::vector<FolderRule> folders;  // ordered by relative path
  std::vector<std::string> missing_folders;
  std::vector<std::pair<std::string, std::int64_t>> status_counts;
  bool models_ready = false;
  bool ocr = false;
  bool vision = false;        // the setting is exactly "1"
  bool vision_ready = false;  // the vision projector is ready
  bool ocr_available = false;
  std::string watch_state;
  std::string watch_message;
  bool busy = false;  // a scan-and-index run holds job_busy
  Settings settings;
  EngineStatus engine;
  std::string version;
  bool memory = false;
  std::uint64_t memory_count = 0;
  bool update_check = false;
};

// The snapshot. Fails with the first failure of opening the library, reading the root
// (its rules and remembered mount points), counting, the models status, reading
// `vision`, loading the settings or counting the memories; the switches never fail.
// `mounts` is the mount table (empty: the machine's).
[[nodiscard]] ServiceResult<StateSnapshot> build_state_snapshot(const Service& service,
                                                                const MountPoints& mounts = {});

// The snapshot as the page's JSON object, members in the documented order; text that is
// not UTF-8 is replaced, never thrown on.
[[nodiscard]] std::string state_snapshot_json(const StateSnapshot& snapshot);

// The command get_state: build_state_snapshot written as JSON text.
[[nodiscard]] ServiceResult<std::string> get_state(const Service& service);

}  // namespace tavro
