#include "core/ask/ask.hpp"

#include "core/answer/conversation_store.hpp"
#include "core/answer/memory_commands.hpp"
#include "core/ask/detail/library_question.hpp"
#include "core/compose/flow.hpp"
#include "core/result.hpp"
#include "core/search/vector_cache.hpp"

// The ask in the order a message is tested: memory command, pending plan, document
// request, question. The question itself is core/ask/detail/library_question.
namespace tavro {

std::int64_t unix_ms(std::chrono::system_clock::time_point instant) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
}

namespace {

constexpr std::string_view STARTING_EMBEDDINGS = "Startar embeddingmodellen…";

// The embedding server, started when needed, announced to the page while it starts.
ServiceResult<EmbeddingContext> start_embeddings(Service& service, const EventSink& sink) {
  sink(EngineEvent{std::string(STARTING_EMBEDDINGS)});
  auto embedder = TAVRO_TRY(get_embedding_client(service.engine));
  sink(EngineEvent{""});
  return embedder;
}

// Everything after the claim; the claim and the Store are the caller's.
ServiceResult<AnswerPayload> answer_message(Service& service, Store& store,
                                            const AskRequest& request, const EventSink& sink,
                                            const AskClocks& clocks) {
  const std::string& question = request.question;
  const EmbeddingContext embedder = TAVRO_TRY(start_embeddings(service, sink));
  const std::shared_ptr<const VectorCache> cache =
      TAVRO_TRY(current_vector_cache(service, store, embedder));

  if (const auto command = parse_memory_command(question)) {
    std::string reply =
        TAVRO_TRY(run_memory_command(store, embedder, *command, unix_ms(clocks.wall_now())));
    return store_direct_reply(store, question, std::move(reply), {}, sink);
  }

  EngineLanguageModel model(service.engine);
  ComposeContext compose{.service = service,
                         .store = store,
                         .model = model,
                         .is_cancelled = [&service] { return service.cancel_answer.load(); },
                         .sink = sink,
                         .now = clocks.plan_now(),
                         .today = clocks.wall_now()};
  if (auto replied = TAVRO_TRY(answer_pending_plan(compose, question))) return *replied;
  if (auto replied = TAVRO_TRY(propose_plan(compose, cache, embedder, question))) return *replied;

  return ask_detail::answer_library_question(
      {.service = service, .store = store, .embedder = embedder, .cache = cache, .model = model},
      request, sink, clocks);
}

}  // namespace

ServiceResult<AnswerPayload> ask_question(Service& service, const AskRequest& request,
                                          const EventSink& sink, const AskClocks& clocks) {
  const FlagClaim answering = TAVRO_TRY(claim_flag(service.answering));
  // While the index is cleared the library is half deleted: the question is told why at
  // once. Looked at after the claim, as the clear looks at `answering` after its own
  // (core/index/clear_index.hpp), so a clear and an answer never both go ahead.
  if (service.clearing_index.load()) {
    return std::unexpected(ServiceError::Message{std::string(CLEARING_INDEX_TEXT)});
  }
  // A cancel meant for an earlier answer must not stop this one.
  service.cancel_answer.exchange(false);
  // Declared after the claim, so the connection closes before `answering` is lowered.
  Store store = TAVRO_TRY(open_store(service));
  return answer_message(service, store, request, sink, clocks);
}

}  // namespace tavro
