#include "core/answer/follow_up.hpp"
#include "core/answer/memory_commands.hpp"
#include "core/answer/memory_extraction.hpp"
#include "core/ask/ask.hpp"
#include "core/compose/phrases.hpp"
#include "core/result.hpp"
#include "core/store/settings.hpp"

// Learning from a question after its answer was sent (the ask worker's last step).
namespace tavro {

ServiceResult<std::vector<std::string>> learn_from_question(Service& service,
                                                            const AskRequest& request,
                                                            std::int64_t now_ms) {
  const std::string& question = request.question;
  // Commands and document requests are instructions, not facts about the user.
  if (parse_memory_command(question) || is_compose_request(question)) {
    return std::vector<std::string>{};
  }
  Store store = TAVRO_TRY(open_store(service));
  if (!is_memory_enabled(store)) return std::vector<std::string>{};
  const auto extracting = try_claim_flag(service.memory_busy);
  if (!extracting) return std::vector<std::string>{};
  const EmbeddingContext embedder = TAVRO_TRY(get_embedding_client(service.engine));
  EngineLanguageModel model(service.engine);
  const auto previous = last_turn_with_role(request.history, "user");
  const YesOrNoTest yes_or_no = [](std::string_view message) {
    return is_confirmation(message) || is_refusal(message);
  };
  // The stop button stops the extraction too, but only a press that comes after it began:
  // the flag may still be set from the answer just stopped, until the next ask clears it.
  bool stale = service.cancel_answer.load();
  const StopCondition stopped_since = [&service, &stale] {
    const bool raised = service.cancel_answer.load();
    if (!raised) stale = false;
    return raised && !stale;
  };
  auto learned = extract_memories(store, embedder, model, question, previous, now_ms, yes_or_no,
                                  stopped_since);
  if (!learned) {
    TAVRO_TRY(memory_error_to_service_error(std::unexpected(std::move(learned.error()))));
  }
  return std::move(*learned);
}

}  // namespace tavro
