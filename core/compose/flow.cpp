/*
 * Drives a document-writing exchange across two messages. propose_plan reads a request through the
 * intent model, picks the save folder and the source documents, puts the plan in the service's
 * pending slot and replies with a description of it. On the next message, answer_pending_plan
 * takes that plan back out and edits it, runs it or drops it. run_plan composes the text, renders
 * it to bytes, saves it under a unique name and then hands off to reply_saved. Every reply goes
 * through store_direct_reply, so it is recorded as the exchange of the conversation. Plans move in
 * and out of the slot as shared_ptr values, so the slot is empty while a plan is being handled.
 */
#include "core/compose/flow.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/answer/conversation_store.hpp"
#include "core/compose/phrases.hpp"
#include "core/result.hpp"

namespace tavro {
namespace {

// Shared by a cancelled compose run and by a cancel during the intent call.
constexpr std::string_view CANCELLED_REPLY = "Avbrutet. Inget har sparats.";

// The name shown in the plan text: the stem plus the format's extension. The saved file can differ
// when save_unique_file adds a suffix.
std::string shown_file_name(const ComposePlan& plan) {
  return fmt::format("{}.{}", plan.file_name, output_extension(plan.intent.format));
}

// Stores `text` as the reply to this question and returns its payload. A store error propagates
// through TAVRO_TRY as the step's error.
ServiceResult<std::optional<AnswerPayload>> reply(ComposeContext& context,
                                                  std::string_view question, std::string text,
                                                  const EventSink& sink,
                                                  std::vector<PromptSource> sources = {}) {
  return TAVRO_TRY(
      store_direct_reply(context.store, question, std::move(text), std::move(sources), sink));
}

// After a confirmed plan's file exists: its sources, then the reply. The file stays
// whatever fails, so a failure to store the exchange still hands the page the reply
// with the path; an error would only make the user ask again and get "Name (2)".
ServiceResult<std::optional<AnswerPayload>> reply_saved(ComposeContext& context,
                                                        std::string_view question,
                                                        const ComposePlan& plan,
                                                        const std::filesystem::path& path) {
  std::vector<PromptSource> sources;
  for (const ComposeDocument& document : plan.documents) {
    // A store error here ends the step with that error. A document whose source is not found is
    // left out, and the labels follow the kept documents, so three documents with the second
    // missing become S1 and S2.
    auto hit = TAVRO_TRY(document_source(context.store, document));
    if (!hit) continue;
    sources.push_back({std::move(*hit), fmt::format("S{}", sources.size() + 1)});
  }
  std::string text = fmt::format(
      "Klart. Jag sammanfattade {} dokument och sparade filen här:\n\n`{}`\n\nTexten är "
      "AI-genererad och märkt så i filen, så kontrollera viktiga uppgifter mot källorna. "
      "Underlag: {}",
      plan.documents.size(), path.string(), fmt::join(label_list(sources), " "));
  // Stored with an empty sink, so this store sends no events to the page. If storing fails, the
  // error is dropped and the same text and sources are wrapped into a payload directly.
  auto stored = store_direct_reply(context.store, question, text, sources, EventSink{});
  if (stored) return *stored;
  return build_answer_payload(0, direct_reply_answer(std::move(text), std::move(sources)), false);
}

ServiceResult<std::optional<AnswerPayload>> run_plan(ComposeContext& context,
                                                     std::string_view question,
                                                     const ComposePlan& plan) {
  // Failure replies use this empty sink, while run_compose still reports progress on the context's
  // sink.
  const EventSink quiet;
  auto output = run_compose(context.store, context.model, context.is_cancelled, plan.documents,
                            plan.intent, context.sink, context.today);
  if (!output) {
    // Cancellation gets its own fixed reply; every other compose error is shown through
    // display_compose_error.
    if (std::holds_alternative<ComposeError::Cancelled>(output.error().value)) {
      return reply(context, question, std::string(CANCELLED_REPLY), quiet);
    }
    return reply(context, question,
                 fmt::format("Det gick inte att skapa dokumentet: {}. Inget har sparats.",
                             display_compose_error(output.error())),
                 quiet);
  }
  // The same extension is passed to the save, so the saved name matches shown_file_name apart from
  // any suffix added to keep it unique.
  const Bytes bytes = render_output(plan.intent.format, output->markdown);
  const auto path =
      save_unique_file(plan.folder, plan.file_name, output_extension(plan.intent.format), bytes);
  // Nothing was written, so the reply says so and names both the folder and the save error.
  if (!path) {
    return reply(context, question,
                 fmt::format("Jag kunde inte spara i {}: {}. Inget har sparats.",
                             plan.folder.string(), path.error().message),
                 quiet);
  }
  return reply_saved(context, question, plan, *path);
}

}  // namespace

ServiceResult<std::optional<AnswerPayload>> answer_pending_plan(ComposeContext& context,
                                                                std::string_view question) {
  // take() empties the slot, and only the edit branch below puts the plan back. A yes, a no, any
  // other message or an expired plan all leave the slot empty.
  std::shared_ptr<ComposePlan> plan = context.service.pending_plan.take();
  // With no plan or an expired one, the step returns none and the message goes on to the next
  // step.
  if (!plan || !plan_is_valid(*plan, context.now)) return std::nullopt;
  // The edit is checked before yes and no, so a message that removes documents is never read as a
  // confirmation.
  if (apply_plan_edit(question, plan->documents) > 0) {
    if (plan->documents.empty()) {
      return reply(context, question,
                   "Då finns inget underlag kvar, så jag avbröt. Inget har sparats.", context.sink);
    }
    std::string text = format_compose_plan(plan->intent, plan->documents, plan->truncated,
                                           plan->folder, shown_file_name(*plan));
    // The edited plan gets a fresh creation time, so its age counts from this reply.
    plan->created = context.now;
    context.service.pending_plan.set(std::move(plan));
    return reply(context, question, std::move(text), context.sink);
  }
  // The plan is not put back, so a second yes finds no plan.
  if (is_confirmation(question)) return run_plan(context, question, *plan);
  if (is_refusal(question)) {
    return reply(context, question, "Okej, jag avbröt. Inget har sparats.", context.sink);
  }
  return std::nullopt;
}

ServiceResult<std::optional<AnswerPayload>> propose_plan(
    ComposeContext& context, const std::shared_ptr<const VectorCache>& cache,
    const EmbeddingContext& embedder, std::string_view question) {
  // is_compose_request gates the model call, so messages it rejects never reach the intent model.
  if (!is_compose_request(question)) return std::nullopt;
  const auto intent = parse_compose_intent(context.model, question, context.is_cancelled);
  // Stopped while the model read the request: no plan, and no question asked instead.
  if (context.is_cancelled()) return reply(context, question, std::string(CANCELLED_REPLY), context.sink);
  // A model error and a reply that asks for no file are treated alike: the error is dropped and
  // the message is answered as a question.
  if (!intent || !*intent) return std::nullopt;
  auto plan = std::make_shared<ComposePlan>();
  plan->intent = **intent;
  // The folder is resolved before documents are selected, so a missing known folder gets its reply
  // without any search.
  const auto folder = save_folder(context.service.known_folders.get(), plan->intent.location);
  if (!folder) {
    return reply(context, question,
                 fmt::format("Jag hittar inte {} på den här datorn, så jag kan inte spara där. Be "
                             "mig spara i en annan mapp, till exempel Dokument.",
                             location_label(plan->intent.location)),
                 context.sink);
  }
  // A store error ends the step with that error; an empty selection gets its own reply below.
  auto selected =
      TAVRO_TRY(select_compose_documents(context.store, cache, embedder, plan->intent.topic));
  if (selected.documents.empty()) {
    return reply(context, question,
                 "Jag hittade inga dokument att bygga det på. Kontrollera att dokumenten är "
                 "indexerade, eller beskriv vad de handlar om.",
                 context.sink);
  }
  // The plan is filled in only after every check has passed, so the slot never holds a plan
  // without documents or a folder.
  plan->documents = std::move(selected.documents);
  plan->truncated = selected.truncated;
  plan->folder = *folder;
  plan->file_name = default_file_name(plan->intent);
  plan->created = context.now;
  std::string text = format_compose_plan(plan->intent, plan->documents, plan->truncated,
                                         plan->folder, shown_file_name(*plan));
  // The reply text is built before the move, because `plan` no longer holds the plan afterwards.
  context.service.pending_plan.set(std::move(plan));
  return reply(context, question, std::move(text), context.sink);
}

}  // namespace tavro
