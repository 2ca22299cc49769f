/*
 * Builds the commands of the asking, scanning, status, model and update modules from the functions
 * in a LaterCommands, skipping each one left empty, and fills a LaterCommands with this build's
 * module functions. Worker commands decode their arguments, run the job and reply null. Snapshot
 * and update commands reply the JSON their function gives, with a failure's text turned into a
 * message error. The two update commands share one heap record, so the offer check_update finds is
 * the one install_update later sees, and program_seams pairs the given opener with watching's
 * restart.
 */
#include "shell/commands/later_commands.hpp"

#include <utility>

#include "core/model_jobs/model_jobs.hpp"
#include "core/result.hpp"
#include "core/status/state_snapshot.hpp"
#include "core/watch/watching.hpp"
#include "shell/status_commands.hpp"
#include "shell/workers.hpp"

namespace tavro::shell {

namespace {

// Wraps a snapshot function as a command with no arguments, run in the given mode, whose result is
// the reply as it stands.
RegisteredCommand snapshot_command(std::string name, RunMode mode, LaterCommands::Snapshot snapshot) {
  return {std::move(name), mode, true,
          no_arguments([snapshot = std::move(snapshot)](const CommandContext& context) {
            return snapshot(*context.svc);
          })};
}

// Worker commands reply null once the job returns, because the job reports its own outcome and
// nothing it produces reaches the reply.
RegisteredCommand job_command(std::string name, LaterCommands::Job job) {
  return {std::move(name), RunMode::Worker, true,
          no_arguments([job = std::move(job)](const CommandContext& context) -> CommandResult {
            job(context.app, context.svc);
            return nullptr;
          })};
}

}  // namespace

void add_later_commands(Router& router, const LaterCommands& later) {
  if (later.get_state) router.add(snapshot_command("get_state", RunMode::Task, later.get_state));
  if (later.get_status) router.add(snapshot_command("get_status", RunMode::Task, later.get_status));
  if (later.status_text) {
    router.add(snapshot_command("status_text", RunMode::Task, later.status_text));
  }
  if (later.rescan) router.add(job_command("rescan", later.rescan));
  if (later.enable_vision) router.add(job_command("enable_vision", later.enable_vision));
  if (later.download_models) router.add(job_command("download_models", later.download_models));

  if (later.ask) {
    router.add({"ask", RunMode::Worker, true,
                [ask = later.ask](const CommandContext& context,
                                  const Arguments& args) -> ArgumentResult<CommandCall> {
                  auto question = TAVRO_TRY(args.text("question"));
                  auto history = TAVRO_TRY(args.history("history"));
                  // mutable lets the captured question and history be moved into ask rather than
                  // copied, and after one run they are left moved-from.
                  return CommandCall([ask, context, question = std::move(question),
                                      history = std::move(history)]() mutable -> CommandResult {
                    ask(context.app, context.svc, std::move(question), std::move(history));
                    return nullptr;
                  });
                }});
  }
  if (later.import_model) {
    router.add({"import_model", RunMode::Worker, true,
                [import = later.import_model](const CommandContext& context, const Arguments& args)
                    -> ArgumentResult<CommandCall> {
                  auto id = TAVRO_TRY(args.text("id"));
                  auto path = TAVRO_TRY(args.text("path"));
                  return CommandCall([import, context, id = std::move(id),
                                      path = std::move(path)]() mutable -> CommandResult {
                    import(context.app, context.svc, std::move(id), std::move(path));
                    return nullptr;
                  });
                }});
  }
}

LaterCommands wired_later_commands() {
  LaterCommands later;
  later.get_state = [](Service& svc) -> CommandResult {
    // TAVRO_TRY passes a failure of get_state up, and the state text is parsed so its members keep
    // their order in the reply.
    return nlohmann::ordered_json::parse(TAVRO_TRY(get_state(svc)));
  };
  // A failed report is the same display text for both status commands.
  later.get_status = [](Service& svc) -> CommandResult {
    // The report's error is a string rather than a service error, so it is wrapped as a message
    // here.
    auto report = get_status(svc);
    if (!report) return std::unexpected(ServiceError::Message{std::move(report.error())});
    return nlohmann::ordered_json::parse(*report);
  };
  later.status_text = [](Service& svc) -> CommandResult {
    auto text = status_text(svc);
    if (!text) return std::unexpected(ServiceError::Message{std::move(text.error())});
    return nlohmann::ordered_json(std::move(*text));
  };
  later.ask = ask_worker;
  later.rescan = rescan_worker;
  // The model jobs end with their own models_finished event; their results are for tests.
  later.download_models = [](std::shared_ptr<AppHandle> app, std::shared_ptr<Service> svc) {
    (void)download_models_job(*svc, EventSink(std::move(app)));
  };
  later.enable_vision = [](std::shared_ptr<AppHandle> app, std::shared_ptr<Service> svc) {
    (void)enable_vision_job(*svc, EventSink(std::move(app)));
  };
  later.import_model = [](std::shared_ptr<AppHandle> app, std::shared_ptr<Service> svc,
                          std::string id, std::string path) {
    (void)import_model_job(*svc, EventSink(std::move(app)), id, path);
  };
  return later;
}

void add_update_commands(Router& router, std::vector<std::string> arguments,
                         std::shared_ptr<UpdateFacility> facility) {
  struct Shared {
    std::vector<std::string> arguments;
    std::shared_ptr<UpdateFacility> facility;
    PendingUpdate pending;
  };
  // Held by a shared pointer, so both command lambdas see the same pending offer and it lives as
  // long as either command does.
  auto shared = std::make_shared<Shared>();
  shared->arguments = std::move(arguments);
  shared->facility = std::move(facility);
  // Built anew for each call. pending is passed by address, so what check_update stores there is
  // what install_update reads.
  const auto context = [shared] {
    return UpdateContext{shared->arguments, shared->facility, &shared->pending};
  };
  // A successful outcome string is parsed as JSON for the reply, and an error text becomes a
  // message error.
  const auto answer = [](std::expected<std::string, std::string> outcome) -> CommandResult {
    if (!outcome) return std::unexpected(ServiceError::Message{std::move(outcome.error())});
    return nlohmann::ordered_json::parse(*outcome);
  };
  router.add({"check_update", RunMode::Task, true,
              no_arguments([context, answer](const CommandContext& call) -> CommandResult {
                return answer(check_update(call.svc, context()));
              })});
  router.add({"install_update", RunMode::Task, true,
              no_arguments([context, answer](const CommandContext& call) -> CommandResult {
                return answer(install_update(call.app, call.svc, context()));
              })});
}

CommandSeams program_seams(
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_path) {
  CommandSeams seams;
  seams.open_path = std::move(open_path);
  // Forwards to watching's restart with the same app and service shares.
  seams.restart_watch = [](const std::shared_ptr<AppHandle>& app,
                           const std::shared_ptr<Service>& svc) { restart_watch(app, svc); };
  return seams;
}

}  // namespace tavro::shell
