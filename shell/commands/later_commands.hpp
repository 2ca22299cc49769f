// The commands that start the jobs of other modules: the state snapshot, asking and
// rescanning, the model-file jobs, the status report and the update check. Each is
// registered by one line against the narrow function its module provides; a function
// left empty leaves its command unregistered (the page then gets "okänt kommando").
//
// The router decodes the arguments (the question and history of `ask`, the id and path
// of `import_model`) before any job starts, replies null to the worker commands at once
// and runs each job on a thread of its own; the task commands reply what their function
// returns, from a thread of their own.
//
// Threads: each function is called on the thread the router gives it, never the
// caller's of dispatch for workers and tasks; it owns the shares it is handed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/answer/history_turn.hpp"
#include "shell/commands/router.hpp"
#include "shell/update_commands.hpp"

namespace tavro::shell {

struct LaterCommands {
  using Snapshot = std::function<CommandResult(Service& svc)>;
  using Job = std::function<void(std::shared_ptr<AppHandle> app, std::shared_ptr<Service> svc)>;

  // Inline: get_state, the state object.
  Snapshot get_state;
  // Worker threads, each ending with its own event.
  std::function<void(std::shared_ptr<AppHandle> app, std::shared_ptr<Service> svc,
                     std::string question, std::vector<HistoryTurn> history)>
      ask;
  Job rescan;
  Job enable_vision;
  Job download_models;
  std::function<void(std::shared_ptr<AppHandle> app, std::shared_ptr<Service> svc, std::string id,
                     std::string path)>
      import_model;
  // Tasks: the status report and its text.
  Snapshot get_status;
  Snapshot status_text;
};

void add_later_commands(Router& router, const LaterCommands& later);

// The functions of the modules this build has (register_page_commands adds them).
LaterCommands wired_later_commands();

// check_update and install_update, as tasks: the program's set-up hands in its command
// line (for the relaunch) and the updater; the offer check_update finds waits here for
// install_update.
void add_update_commands(Router& router, std::vector<std::string> arguments,
                         std::shared_ptr<UpdateFacility> facility);

// The program's seams: watching restarted by core/watch/watching, and `open_path`
// (the window layer's opener) as given.
CommandSeams program_seams(
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_path);

}  // namespace tavro::shell
