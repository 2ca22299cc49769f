/*
 * Answers a library question by building an AnswerRequest with fixed retrieval settings, adding
 * the optional pieces that can be had, running answer_with_sources, and storing the exchange. One
 * OptionalPieces object is shared by recall_notes, add_conversation_context and keep_turn, and its
 * QueryEmbeddings also goes to answer_with_sources, so a text embedded by one step is reused by
 * the next. The order matters: the rewrite comes before the conversation context, which embeds the
 * rewrite when there is one. The exchange is stored before keep_turn, because the turn row needs
 * the new message id. Optional failures are swallowed; only reading the current-conversation
 * setting, the answer, the conversation lookup and the store end the ask.
 */
#include "core/ask/detail/library_question.hpp"

#include <optional>

#include "core/answer/answer.hpp"
#include "core/answer/answer_payload.hpp"
#include "core/answer/conversation_store.hpp"
#include "core/answer/earlier_turns.hpp"
#include "core/answer/follow_up.hpp"
#include "core/answer/history.hpp"
#include "core/result.hpp"
#include "core/search/query_embeddings.hpp"
#include "core/service/embedding_profiles.hpp"
#include "core/service/status_stats.hpp"
#include "core/store/memory.hpp"
#include "core/store/settings.hpp"

namespace tavro::ask_detail {
namespace {

// The retrieval settings and budgets of an answer to a question.
AnswerRequest question_request() {
  AnswerRequest request;
  // 30 vector and 30 full-text candidates, with a limit of 8 and full-text weight 0.3; both search
  // kinds are on, and no document filter is set.
  request.options = SearchOptions{.document_filter = std::nullopt,
                                  .vector_k = 30,
                                  .fts_k = 30,
                                  .limit = 8,
                                  .fts_weight = 0.3f,
                                  .use_fts = true,
                                  .use_vectors = true};
  request.sampling = SamplingParams{1.0f, 0.95f, 64, 1024};
  request.source_budget = 2500;
  return request;
}

// What the optional pieces share: the ask's query embeddings, each text embedded once,
// and the library's profile id, read once it is first needed. Failures are not kept, so
// a later piece tries again as it would have on its own.
class OptionalPieces {
 public:
  // The context is held by reference, so it must outlive the pieces; here both live for one
  // answer_library_question call.
  explicit OptionalPieces(const QuestionContext& context)
      : context_(context), embeddings_(context.embedder) {}

  QueryEmbeddings& embeddings() { return embeddings_; }
  // A failed embedding becomes none, so the calling piece skips itself instead of failing the ask.
  std::optional<Vector> query_vector(std::string_view text) {
    auto vector = embeddings_.embed(text);
    if (!vector) return std::nullopt;
    return std::move(*vector);
  }
  // For example, if recall_notes cannot get the id, add_conversation_context calls
  // ensure_embedding_profile again; once an id is returned, keep_turn reuses it without asking the
  // store.
  std::optional<std::int64_t> profile_id() {
    if (!profile_id_) {
      const auto id = ensure_embedding_profile(context_.store, context_.embedder.client->profile());
      if (id) profile_id_ = *id;
    }
    return profile_id_;
  }

 private:
  const QuestionContext& context_;
  QueryEmbeddings embeddings_;
  std::optional<std::int64_t> profile_id_;
};

// Up to three memories about the user, marked as used; none when anything fails.
void recall_notes(Store& store, OptionalPieces& pieces, std::string_view question,
                  std::int64_t now_ms, AnswerRequest& request) {
  // Expiry runs before recall, and its failure is ignored, so recall still goes ahead.
  static_cast<void>(expire_memories(store, now_ms));
  const auto vector = pieces.query_vector(question);
  const auto profile_id = pieces.profile_id();
  if (!vector || !profile_id) return;
  const auto recalled = recall_memories(store, *vector, *profile_id, now_ms);
  if (!recalled) return;
  // Each recalled memory adds its text to the notes and its id to the touch list, so the memories
  // marked as used are exactly the ones the prompt got; a failed touch is ignored.
  std::vector<std::int64_t> ids;
  for (const RecalledMemory& memory : *recalled) {
    request.notes.push_back(memory.text);
    ids.push_back(memory.id);
  }
  static_cast<void>(touch_memories(store, ids, now_ms));
}

// The rewrite of a follow-up, from the last user and assistant turns of the history.
void rewrite_question(Engine& engine, const AskRequest& ask, AnswerRequest& request) {
  // Both the last user turn and the last assistant turn are needed; with either missing, the
  // question goes on unrewritten.
  if (!looks_like_follow_up(ask.question)) return;
  const auto previous_question = last_turn_with_role(ask.history, "user");
  const auto previous_answer = last_turn_with_role(ask.history, "assistant");
  if (!previous_question || !previous_answer) return;
  auto rewrite = rewrite_follow_up(engine, ask.question, *previous_question, *previous_answer);
  // Both the call and a present rewrite must hold; otherwise request.rewrite stays unset and later
  // steps use the question as sent.
  if (rewrite && *rewrite) request.rewrite = std::move(**rewrite);
}

// The documents the conversation cited last, and its earlier turns most like this
// question (or its rewrite), leaving out the turns still in the prompt.
LibraryResult<void> add_conversation_context(Store& store, OptionalPieces& pieces,
                                             std::string_view question,
                                             const std::vector<ChatMessage>& prompt,
                                             AnswerRequest& request) {
  // This is the only failure in the function that ends the ask; a missing or unparseable id only
  // means no context is added.
  const auto setting = TAVRO_TRY(get_setting(store, CURRENT_CONVERSATION_KEY));
  const auto conversation_id = parse_conversation_id(setting);
  if (!conversation_id) return {};
  // The boost is set only when the lookup succeeds; a failure leaves boost_documents as it was.
  if (auto cited = recently_cited_documents(store, *conversation_id)) {
    request.boost_documents = std::move(*cited);
  }
  // Without a rewrite, this is the same text recall_notes embedded, so the shared cache serves it
  // again.
  const auto vector = pieces.query_vector(request.rewrite ? *request.rewrite : question);
  const auto profile_id = pieces.profile_id();
  if (!vector || !profile_id) return {};
  const auto turns =
      related_turns(store, *conversation_id, *vector, *profile_id, user_turn_texts(prompt));
  if (!turns) return {};
  // Only the digests of the matched turns reach the prompt.
  for (const TurnMatch& turn : *turns) request.earlier_turns.push_back(turn.digest);
  return {};
}

// Whole milliseconds from `from` to `to`; 0 when `to` lies before `from`.
std::int64_t elapsed_ms(AnswerProgress::Clock::time_point from,
                        AnswerProgress::Clock::time_point to) {
  // For example, if `to` is 5 ms before `from`, the result is 0 rather than -5.
  if (to < from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Records nothing unless both token times exist, so an answer without tokens leaves no statistic.
// For example, started at 0, first token at 1200 ms and last at 4200 ms give first_token_ms 1200
// and gen_ms 3000. A failed insert is ignored.
void record_speed(Store& store, const Answer& answer, const AnswerProgress& progress,
                  AnswerProgress::Clock::time_point started, std::int64_t now_ms) {
  if (!progress.first_token_at || !progress.last_token_at) return;
  const AnswerStat stat{
      .created_ms = now_ms,
      .first_token_ms = elapsed_ms(started, *progress.first_token_at),
      .gen_ms = elapsed_ms(*progress.first_token_at, *progress.last_token_at),
      .prompt_tokens = answer.prompt_tokens,
      .completion_tokens = answer.completion_tokens,
  };
  static_cast<void>(record_answer_stat(store, stat));
}

// The digest of the exchange, embedded, for later questions of the conversation.
void keep_turn(const QuestionContext& context, OptionalPieces& pieces, std::int64_t conversation_id,
               std::int64_t message_id, std::string_view question, const Answer& answer) {
  // The digest of question and answer is what gets embedded and stored, not the raw answer.
  const std::string digest = turn_digest(question, answer.text);
  const auto vectors =
      embed_documents_retrying(*context.embedder.engine, *context.embedder.client, {digest});
  // The digest is the only text sent, so its vector is the first entry; a failed or empty result
  // drops the turn.
  if (!vectors || vectors->empty()) return;
  const auto profile_id = pieces.profile_id();
  if (!profile_id) return;
  // A failed insert is ignored; the exchange is already stored.
  static_cast<void>(insert_turn_vector(context.store, conversation_id, message_id, question, digest,
                                       *profile_id, vectors->front()));
}

}  // namespace

ServiceResult<AnswerPayload> answer_library_question(const QuestionContext& context,
                                                     const AskRequest& ask, const EventSink& sink,
                                                     const AskClocks& clocks) {
  Store& store = context.store;
  const std::string& question = ask.question;
  AnswerRequest request = question_request();
  OptionalPieces pieces(context);

  if (is_memory_enabled(store)) {
    recall_notes(store, pieces, question, unix_ms(clocks.wall_now()), request);
  }
  const std::vector<ChatMessage> prompt = prompt_history(history_to_messages(ask.history));
  // A first message has no earlier turns, so it gets neither a rewrite nor conversation context.
  if (!ask.history.empty()) {
    rewrite_question(*context.service.engine, ask, request);
    TAVRO_TRY(add_conversation_context(store, pieces, question, prompt, request));
  }

  AnswerProgress progress(sink, context.service);
  // Taken just before answer_with_sources, so first_token_ms includes everything that call does
  // before the first token.
  const auto started = AnswerProgress::Clock::now();
  const Answer answer =
      TAVRO_TRY(answer_with_sources(store, context.cache, pieces.embeddings(), context.model,
                                    question, prompt, request, progress));
  // The conversation is resolved only after the answer succeeds, so a failed answer leaves nothing
  // stored.
  const std::int64_t conversation_id = TAVRO_TRY(current_or_new_conversation(store));
  const std::int64_t message_id =
      TAVRO_TRY(store_exchange(store, conversation_id, question, answer, ANSWER_MODEL_NAME));
  // Cancelled and abstained answers are still stored and returned, but they add no speed statistic
  // and no turn vector.
  if (!progress.cancelled && !answer.abstained) {
    record_speed(store, answer, progress, started, unix_ms(clocks.wall_now()));
    keep_turn(context, pieces, conversation_id, message_id, question, answer);
  }
  return build_answer_payload(message_id, answer, progress.cancelled);
}

}  // namespace tavro::ask_detail
