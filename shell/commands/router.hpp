// The command router: the one way the page reaches the core.
//
// The page invokes a command by name with one JSON argument object; the window layer,
// the page's loopback test host and the tests hand each invocation to `dispatch`. The
// name is matched whole, byte for byte; the arguments are read strictly (arguments.hpp);
// the command runs in its mode and the reply is answered exactly once:
//
//   Inline  runs on the calling thread and answers before dispatch returns; only for
//           commands that touch neither the library nor the disk (the calling thread
//           is the window's, which also draws the page and takes the user's keys)
//   Task    moves to a thread of its own, which decodes the arguments, runs and
//           answers; for commands that may wait or whose cost grows with the library
//           (a model server, the device listing, the network, reading the library)
//   InOrder as Task, but after every earlier InOrder command has answered: for the
//           changes of the library and its settings, which the page makes one after
//           another and expects to take effect in that order
//   Worker  decodes the arguments on the calling thread, hands the job to a thread of
//           its own, answers null at once; the job reports through events, and freed
//           heap memory goes back to the system when it ends
//
// Tasks and jobs never wait for each other: each runs at once on a thread of the
// router's JobThreads (job_threads.hpp), which reuses the threads of earlier ones.
// InOrder commands wait only for each other. A command that needs a new thread when the
// system makes no more runs not at all and answers the shortage's text
// (LibraryError::Shortage).
//
// An argument that cannot be had answers its text and nothing of the command runs. A
// command's failure answers its display text; one that throws answers a text naming
// the command, and nothing escapes a thread. A name that is no command answers
// "okänt kommando: <name>". Commands other than those registered without the Service
// answer a missing-state text until set_service has been called.
//
// Threads: register every command (add) before the first dispatch; dispatch may then be
// called from any thread. Tasks and jobs run on detached threads: each owns copies of
// the context (the Service, the application handle, the seams) and its command, so it
// may outlive the router.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/events.hpp"
#include "core/guarded.hpp"
#include "shell/commands/arguments.hpp"
#include "shell/commands/job_threads.hpp"
#include "shell/commands/reply.hpp"

namespace tavro {
class Service;
}

namespace tavro::shell {

// A command's JSON result, or its failure as shown to the page.
using CommandResult = std::expected<nlohmann::ordered_json, ServiceError>;

enum class RunMode { Inline, Task, InOrder, Worker };

// What commands take from the machine, swapped by tests.
struct CommandSeams {
  // Starts the desktop's file manager on `path` without waiting for it; the error is
  // the text the page gets. Empty: opening answers that the file manager cannot start.
  std::function<std::expected<void, std::string>(const std::filesystem::path& path)> open_path;
  // Makes folder watching follow the root and its rules after they changed; its own
  // failures show in the watch state. Empty: nothing to restart.
  std::function<void(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<Service>& svc)>
      restart_watch;
};

// What a command runs with. `svc` is null only for commands registered without it.
struct CommandContext {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<Service> svc;
  std::shared_ptr<const CommandSeams> seams;
};

// The decoded command, ready to run. For a Worker command it is the job; its result is
// dropped (the job tells the page through events).
using CommandCall = std::move_only_function<CommandResult()>;

struct RegisteredCommand {
  std::string name;
  RunMode mode = RunMode::Inline;
  bool needs_service = true;
  // Takes every argument the command declares, in order, and binds them into the call.
  std::function<ArgumentResult<CommandCall>(const CommandContext&, const Arguments&)> prepare;
};

// For commands without JSON arguments: the call made from the context alone.
template <class F>
std::function<ArgumentResult<CommandCall>(const CommandContext&, const Arguments&)> no_arguments(
    F run) {
  return [run](const CommandContext& context, const Arguments&) -> ArgumentResult<CommandCall> {
    return CommandCall([run, context] { return run(context); });
  };
}

// null for a success, else the failure: the result of most commands.
inline CommandResult null_or_error(std::expected<void, ServiceError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return nullptr;
}

class Router {
 public:
  Router(std::shared_ptr<AppHandle> app, CommandSeams seams);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The managed Service, once set-up has built it.
  void set_service(std::shared_ptr<Service> service);
  // Registers a command; a name registered twice keeps the later registration.
  void add(RegisteredCommand command);
  bool has(std::string_view name) const;

  // Runs the command `name`; true when it is one. The reply is answered exactly once,
  // for an unknown name too (with the not-found text).
  bool dispatch(std::string_view name, std::string_view args_json, CommandReply reply) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  using Table = std::unordered_map<std::string, std::shared_ptr<const RegisteredCommand>, NameHash,
                                   std::equal_to<>>;

  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<const CommandSeams> seams_;
  Guarded<std::shared_ptr<Service>> service_;
  Table commands_;
  std::shared_ptr<JobThreads> threads_;
  std::shared_ptr<JobsInOrder> in_order_;
};

// The texts of the router's own refusals.
std::string unknown_command_text(std::string_view name);
std::string missing_service_text(std::string_view name);

}  // namespace tavro::shell
