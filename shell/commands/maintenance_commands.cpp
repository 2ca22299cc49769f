// Clearing what the system stored (the index, the chat history, the memories, the
// temporary and log files), starting a new conversation, and the two cancel flags.
#include <memory>
#include <string>
#include <utility>

#include "core/answer/conversation_store.hpp"
#include "core/index/clear_index.hpp"
#include "core/result.hpp"
#include "core/service/local_engine.hpp"
#include "core/service/maintenance.hpp"
#include "core/service/service.hpp"
#include "core/service/status_stats.hpp"
#include "core/store/db.hpp"
#include "core/store/memory.hpp"
#include "core/store/settings.hpp"
#include "shell/commands/page_commands.hpp"

namespace tavro::shell {

namespace {

// Refuses while an answer runs: it would store into what is being deleted.
ServiceResult<void> no_answer_running(const Service& service) {
  if (service.answering.load()) return std::unexpected(ServiceError::Busy{});
  return {};
}

ServiceResult<void> clear_history(Service& service) {
  TAVRO_TRY(no_answer_running(service));
  auto store = TAVRO_TRY(open_store(service));
  auto transaction = TAVRO_TRY(Transaction::begin(store.db()));
  TAVRO_TRY(delete_all_conversations(store));
  TAVRO_TRY(delete_answer_stats(store));
  TAVRO_TRY(delete_setting(store, CURRENT_CONVERSATION_KEY));
  TAVRO_TRY(transaction.commit());
  return {};
}

ServiceResult<void> new_conversation(Service& service) {
  TAVRO_TRY(no_answer_running(service));
  {
    auto store = TAVRO_TRY(open_store(service));
    const auto id = TAVRO_TRY(create_conversation(store));
    TAVRO_TRY(set_setting(store, CURRENT_CONVERSATION_KEY, std::to_string(id)));
  }
  // Dropped only once the new conversation is in place.
  service.pending_plan.set(nullptr);
  return {};
}

ServiceResult<void> clear_memory(Service& service) {
  auto store = TAVRO_TRY(open_store(service));
  TAVRO_TRY(delete_all_memories(store));
  return {};
}

ServiceResult<ClearedFiles> clear_temp(Service& service) {
  if (auto local = std::dynamic_pointer_cast<LocalEngine>(service.engine)) {
    return clear_temp_files(service.db_path, *local);
  }
  return clear_temp_files(service.db_path, service.engine->engine_status(), {});
}

RegisteredCommand change_command(std::string name, ServiceResult<void> (*run)(Service&)) {
  return {std::move(name), RunMode::InOrder, true,
          no_arguments(
              [run](const CommandContext& context) { return null_or_error(run(*context.svc)); })};
}

}  // namespace

void add_maintenance_commands(Router& router) {
  // A task, not in order: the clear of a large library takes long, and the rules,
  // conversations and settings changed meanwhile need not wait for it (it deletes in
  // pieces beside them; only questions and scans are held off).
  router.add({"clear_index", RunMode::Task, true,
              no_arguments([](const CommandContext& context) -> CommandResult {
                return null_or_error(clear_index(*context.svc));
              })});
  router.add(change_command("clear_history", clear_history));
  router.add(change_command("new_conversation", new_conversation));
  router.add(change_command("clear_memory", clear_memory));

  router.add({"clear_temp_files", RunMode::Task, true,
              no_arguments([](const CommandContext& context) -> CommandResult {
                const ClearedFiles cleared = TAVRO_TRY(clear_temp(*context.svc));
                return nlohmann::ordered_json::array({cleared.files, cleared.bytes});
              })});

  router.add({"cancel_answer", RunMode::Inline, true,
              no_arguments([](const CommandContext& context) -> CommandResult {
                context.svc->cancel_answer.store(true);
                return nullptr;
              })});
  router.add({"cancel_download", RunMode::Inline, true,
              no_arguments([](const CommandContext& context) -> CommandResult {
                context.svc->cancel_download.store(true);
                return nullptr;
              })});
}

}  // namespace tavro::shell
