// The option switches, the runtime settings and the model runtime's state. The commands
// that may wait for a model server to stop or for the device listing run as tasks, so
// the window's thread never waits for them.
#include <string>
#include <utility>

#include "core/index/documents.hpp"
#include "core/models/models_status.hpp"
#include "core/result.hpp"
#include "core/service/runtime_settings.hpp"
#include "core/service/service.hpp"
#include "core/store/settings.hpp"
#include "shell/commands/page_commands.hpp"

namespace tavro::shell {

namespace {

// Returned by product_name, which runs inline and is registered without the Service, so the page
// can ask for it before set_service.
inline constexpr std::string_view PRODUCT_NAME = "Tavro";

// Switches are stored as text: on becomes "1" and off becomes "0".
std::string_view switch_text(bool on) { return on ? "1" : "0"; }

// The requeue runs only after the switch is written, and an error from either step is returned at
// once through TAVRO_TRY.
ServiceResult<void> set_ocr(Service& service, bool on) {
  auto store = TAVRO_TRY(open_store(service));
  TAVRO_TRY(set_setting(store, "ocr", switch_text(on)));
  // Only what was set aside for want of text recognition is read again.
  if (on) TAVRO_TRY(requeue_unsupported_for_ocr(store));
  return {};
}

// Shared by set_memory and set_update_check; the key comes from switch_command, so set_memory
// writes "memory_enabled".
ServiceResult<void> write_switch(Service& service, std::string_view key, bool on) {
  auto store = TAVRO_TRY(open_store(service));
  TAVRO_TRY(set_setting(store, key, switch_text(on)));
  return {};
}

// The block ends the store's scope before load_settings reads the settings back; the engine is
// then configured from the effective settings and restarted.
ServiceResult<void> disable_vision(Service& service) {
  {
    auto store = TAVRO_TRY(open_store(service));
    TAVRO_TRY(set_setting(store, "vision", "0"));
    TAVRO_TRY(requeue_for_vision(store));
  }
  // Only once the switch is stored is the engine touched.
  auto settings = TAVRO_TRY(load_settings(service));
  service.engine->configure(effective_runtime_settings(service, std::move(settings)));
  service.engine->restart();
  return {};
}

// A command whose one argument is the switch `on`.
RegisteredCommand switch_command(std::string name,
                           ServiceResult<void> (*apply)(Service&, std::string_view, bool),
                           std::string_view key) {
  // InOrder, so the switches take effect in the order the page sent them; key is held as a
  // string_view and is bound to string literals here.
  return {std::move(name), RunMode::InOrder, true,
          [apply, key](const CommandContext& context,
                       const Arguments& args) -> ArgumentResult<CommandCall> {
            // A missing or non-boolean "on" answers the argument's error text, and the switch is
            // never written.
            const bool on = TAVRO_TRY(args.flag("on"));
            return CommandCall(
                [context, apply, key, on] { return null_or_error(apply(*context.svc, key, on)); });
          }};
}

}  // namespace

void add_settings_commands(Router& router) {
  router.add(
      {"set_ocr", RunMode::InOrder, true,
       [](const CommandContext& context, const Arguments& args) -> ArgumentResult<CommandCall> {
         const bool on = TAVRO_TRY(args.flag("on"));
         return CommandCall([context, on] { return null_or_error(set_ocr(*context.svc, on)); });
       }});
  router.add(switch_command("set_memory", write_switch, "memory_enabled"));
  router.add(switch_command("set_update_check", write_switch, "update_check"));

  // A Task, so unlike the switches it does not wait behind earlier InOrder commands.
  router.add(
      {"save_settings", RunMode::Task, true,
       [](const CommandContext& context, const Arguments& args) -> ArgumentResult<CommandCall> {
         // Decoded on the task's thread by run_to_reply; an invalid settings object answers its
         // text and nothing is saved.
         auto settings = TAVRO_TRY(args.settings("settings"));
         return CommandCall([context, settings = std::move(settings)] {
           return null_or_error(save_and_apply_settings(*context.svc, settings));
         });
       }});

  router.add(
      {"disable_vision", RunMode::Task, true, no_arguments([](const CommandContext& context) {
         return null_or_error(disable_vision(*context.svc));
       })});

  router.add({"restart_engine", RunMode::Task, true,
              no_arguments([](const CommandContext& context) -> CommandResult {
                context.svc->engine->restart();
                return nullptr;
              })});

  router.add({"hardware_info", RunMode::Task, true,
              no_arguments([](const CommandContext& context) -> CommandResult {
                return serialize_hardware_info(TAVRO_TRY(context.svc->engine->detect_hardware()));
              })});

  router.add({"models_status", RunMode::Task, true,
              no_arguments([](const CommandContext& context) -> CommandResult {
                const auto status = TAVRO_TRY(build_models_status(*context.svc));
                // models_status_json gives text that is parsed back into one JSON value for the
                // router to dump; if parsing throws, run_to_reply answers a text naming the
                // command.
                return nlohmann::ordered_json::parse(models_status_json(status));
              })});

  // needs_service is false, so dispatch does not answer the missing-service text for it.
  router.add({"product_name", RunMode::Inline, false,
              no_arguments([](const CommandContext&) -> CommandResult {
                return std::string(PRODUCT_NAME);
              })});
}

}  // namespace tavro::shell
