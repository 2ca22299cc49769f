// choose_root, folder_tree and the folder rules. A change of the root or a rule is
// followed by a restart of folder watching, never by a scan: the page asks for that.
#include <utility>

#include "core/index/folder_rules.hpp"
#include "core/index/folder_tree.hpp"
#include "core/result.hpp"
#include "core/service/service.hpp"
#include "shell/commands/page_commands.hpp"

namespace tavro::shell {

namespace {

// Called only after the change succeeded; watching's own failures show in its state.
void restart_watch(const CommandContext& context) {
  if (context.seams->restart_watch) context.seams->restart_watch(context.app, context.svc);
}

CommandResult null_after_watch_restart(const CommandContext& context, ServiceResult<void> changed) {
  if (!changed) return std::unexpected(std::move(changed).error());
  restart_watch(context);
  return nullptr;
}

ServiceResult<void> exclude_folder(Service& service, const std::string& rel) {
  auto store = TAVRO_TRY(open_store(service));
  const auto source = TAVRO_TRY(current_source(store));
  TAVRO_TRY(upsert_folder_rule(store, source, rel, false, true));
  return {};
}

ServiceResult<void> remove_folder(Service& service, const std::string& rel) {
  auto store = TAVRO_TRY(open_store(service));
  const auto source = TAVRO_TRY(current_source(store));
  TAVRO_TRY(delete_folder_rule(store, source, rel));
  return {};
}

// A command taking `rel` whose change is followed by a restart of watching.
template <class Change>
RegisteredCommand rule_command(std::string name, Change change) {
  return {std::move(name), RunMode::InOrder, true,
          [change](const CommandContext& context,
                   const Arguments& args) -> ArgumentResult<CommandCall> {
            auto rel = TAVRO_TRY(args.text("rel"));
            return CommandCall([context, change, rel = std::move(rel)] {
              return null_after_watch_restart(context, change(*context.svc, rel));
            });
          }};
}

}  // namespace

void add_folder_commands(Router& router) {
  // A task, not in order: a root change in a large library writes its pieces for
  // seconds, and the rules changed meanwhile need not wait for it (two root changes do
  // not run at once: the second is Busy).
  router.add(
      {"choose_root", RunMode::Task, true,
       [](const CommandContext& context, const Arguments& args) -> ArgumentResult<CommandCall> {
         auto path = TAVRO_TRY(args.text("path"));
         return CommandCall([context, path = std::move(path)] {
           return null_after_watch_restart(context, set_root_folder(*context.svc, path));
         });
       }});

  router.add({"folder_tree", RunMode::Task, true,
              no_arguments([](const CommandContext& context) -> CommandResult {
                const auto tree = TAVRO_TRY(load_folder_tree(*context.svc));
                return folder_tree_json(tree);
              })});

  router.add(
      {"add_folder", RunMode::InOrder, true,
       [](const CommandContext& context, const Arguments& args) -> ArgumentResult<CommandCall> {
         auto rel = TAVRO_TRY(args.text("rel"));
         const bool recursive = TAVRO_TRY(args.flag("recursive"));
         return CommandCall([context, rel = std::move(rel), recursive] {
           return null_after_watch_restart(context, include_folder(*context.svc, rel, recursive));
         });
       }});

  router.add(rule_command("exclude_folder", exclude_folder));
  router.add(rule_command("remove_folder", remove_folder));
}

}  // namespace tavro::shell
