#include "shell/commands/router.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <utility>

#include "platform/process/heap.hpp"

namespace tavro::shell {

namespace {

void answer(CommandReply& reply, CommandResult result) {
  if (result) {
    reply.ok(result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } else {
    reply.err(display_service_error(result.error()));
  }
}

std::string thrown_text(std::string_view name) {
  try {
    throw;
  } catch (const std::exception& error) {
    return fmt::format("kommandot {} avbröts: {}", name, error.what());
  } catch (...) {
    return fmt::format("kommandot {} avbröts", name);
  }
}

// Decodes and runs one command, answering exactly once whatever happens. The filter
// every command entry goes through: nothing thrown gets past it.
void run_to_reply(const RegisteredCommand& command, const CommandContext& context,
                  std::string_view args_json, CommandReply& reply) noexcept {
  try {
    auto arguments = Arguments::parse(command.name, args_json);
    if (!arguments) return reply.err(std::move(arguments).error());
    auto call = command.prepare(context, *arguments);
    if (!call) return reply.err(std::move(call).error());
    answer(reply, (*call)());
  } catch (...) {
    try {
      reply.err(thrown_text(command.name));
    } catch (...) {
      // The reply itself failed; dropping it answers for it.
    }
  }
}

// A command whose thread could not be started, for this process's shortage: nothing of
// it ran.
std::string not_started_text(const std::error_code& error) {
  return ServiceError(LibraryError::shortage(error)).text();
}

// Lets a started job run once the call has been answered, also when answering throws.
struct OpenGate {
  std::atomic<bool>& gate;
  explicit OpenGate(std::atomic<bool>& g) : gate(g) {}
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;
  ~OpenGate() {
    gate.store(true);
    gate.notify_one();
  }
};

}  // namespace

std::string unknown_command_text(std::string_view name) {
  return fmt::format("okänt kommando: {}", name);
}

std::string missing_service_text(std::string_view name) {
  return fmt::format("kommandot {} kan inte köras: tjänsten är inte startad ännu", name);
}

Router::Router(std::shared_ptr<AppHandle> app, CommandSeams seams)
    : app_(std::move(app)),
      seams_(std::make_shared<const CommandSeams>(std::move(seams))),
      threads_(std::make_shared<JobThreads>()),
      in_order_(std::make_shared<JobsInOrder>(threads_)) {}

void Router::set_service(std::shared_ptr<Service> service) { service_.set(std::move(service)); }

void Router::add(RegisteredCommand command) {
  auto name = command.name;
  commands_.insert_or_assign(std::move(name), std::make_shared<const RegisteredCommand>(std::move(command)));
}

bool Router::has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

bool Router::dispatch(std::string_view name, std::string_view args_json, CommandReply reply) const {
  const auto found = commands_.find(name);
  if (found == commands_.end()) {
    reply.err(unknown_command_text(name));
    return false;
  }
  const std::shared_ptr<const RegisteredCommand> command = found->second;
  CommandContext context{app_, nullptr, seams_};
  if (command->needs_service) {
    context.svc = service_.get();
    if (!context.svc) {
      reply.err(missing_service_text(name));
      return true;
    }
  }

  try {
    switch (command->mode) {
      case RunMode::Inline: run_to_reply(*command, context, args_json, reply); break;
      case RunMode::Task:
      case RunMode::InOrder: {
        // Shared with the task, so that a task whose thread could not start, dropped
        // unrun, leaves the reply here to be answered.
        auto held = std::make_shared<CommandReply>(std::move(reply));
        auto task = [command, context = std::move(context), args = std::string(args_json),
                     held]() mutable { run_to_reply(*command, context, args, *held); };
        const auto started = command->mode == RunMode::Task ? threads_->run(std::move(task))
                                                            : in_order_->run(std::move(task));
        if (!started) held->err(not_started_text(started.error()));
        break;
      }
      case RunMode::Worker: {
        auto arguments = Arguments::parse(command->name, args_json);
        if (!arguments) {
          reply.err(std::move(arguments).error());
          break;
        }
        auto job = command->prepare(context, *arguments);
        if (!job) {
          reply.err(std::move(job).error());
          break;
        }
        // The job waits until the page has its null, so no event of the job can reach
        // the page before the answer to the call that started it.
        auto gate = std::make_shared<std::atomic<bool>>(false);
        const auto started = threads_->run([gate, job = std::move(*job)]() mutable noexcept {
          gate->wait(false);
          try {
            (void)job();
          } catch (...) {
            // The page was answered when the job started; a job tells its end through
            // its events, and one that throws has none left to send.
          }
          job = nullptr;
          // A job (a scan, an answer, a model file) frees much at its end; the pages go
          // back to the system rather than stay with the heap for ever.
          platform::release_free_heap();
        });
        if (!started) {
          reply.err(not_started_text(started.error()));
          break;
        }
        const OpenGate open_gate{*gate};
        reply.ok("null");
        break;
      }
    }
  } catch (...) {
    // Decoding a worker's arguments threw; a reply moved into a task answers for itself
    // when dropped.
    try {
      reply.err(thrown_text(name));
    } catch (...) {
      // The reply's own delivery failed; nothing is left to tell.
    }
  }
  return true;
}

}  // namespace tavro::shell
