// The document steps of an ask: answering a pending plan (edit, yes, no, or anything
// else) and turning a request into a new plan. Each step that answers stores its reply
// as the exchange of the current conversation and returns the payload for the page;
// none means the message goes on as the next kind of message.
//
// Threads: the ask worker's, holding the Service's `answering` flag; the plan slot's
// lock is held only to take a plan out or put one in. Payloads belong to the caller.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/answer/answer_payload.hpp"
#include "core/compose/compose.hpp"
#include "core/service/embedding.hpp"
#include "core/service/service.hpp"

namespace tavro {

// What the document steps need from the ask. `now` and `today` are its clocks: the
// plan's age is measured on the first, the date in the file read from the second.
struct ComposeContext {
  Service& service;
  Store& store;
  LanguageModel& model;
  CancelCheck is_cancelled;
  EventSink sink;
  PlanClock::time_point now;
  std::chrono::system_clock::time_point today;
};

// Takes the pending plan out of its slot. With a valid plan: an edit that removes
// documents replies with the new plan (put back, its age restarted) or, when none is
// left, with the cancel reply; a yes runs it and saves the file; a no drops it. Anything
// else, an expired plan and no plan give none (the plan is gone).
[[nodiscard]] ServiceResult<std::optional<AnswerPayload>> answer_pending_plan(
    ComposeContext& context, std::string_view question);

// A request to write a document becomes a plan in the slot, replied with its text.
// Not a request, a failed intent call or no intent give none (answer it as a question).
[[nodiscard]] ServiceResult<std::optional<AnswerPayload>> propose_plan(
    ComposeContext& context, const std::shared_ptr<const VectorCache>& cache,
    const EmbeddingContext& embedder, std::string_view question);

}  // namespace tavro
