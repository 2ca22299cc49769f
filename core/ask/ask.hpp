// Asking: one message of the chat, end to end. The message is, in this order, a memory
// command (answered at once, memory switched on or not), a reply to the pending
// document plan (edit, yes, no), a request to write a document (a new plan), or a
// question answered from the library with the recalled memories, the rewrite of a
// follow-up, the earlier turns and the documents cited last. Every kind is stored as
// one exchange of the current conversation; a question also keeps its statistics and
// its turn vector unless it was cancelled or abstained.
//
// The ask owns the Service's `vector_cache` slot (filled here on first use, outside the
// slot's lock) and its `pending_plan` slot (kept, aged and consumed here).
//
// Threads: the ask worker's thread, for minutes at a time (model start, generation,
// composition). One ask runs at a time: a second one gets Busy at once. The answer is
// stopped by raising the Service's `cancel_answer` from any thread; each ask lowers it
// first. The payload belongs to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer/history_turn.hpp"
#include "core/compose/plan.hpp"
#include "core/events.hpp"
#include "core/service/service.hpp"
#include "core/store/store.hpp"

namespace tavro {

// What the page sends with `ask`.
struct AskRequest {
  std::string question;              // as received, never trimmed
  std::vector<HistoryTurn> history;  // the earlier turns, oldest first, without `question`
};

// The clocks of an ask, swapped by tests: the plan's age is measured on `plan_now`;
// memory ages, statistics and the date written into a composed file come from `wall_now`.
struct AskClocks {
  std::function<PlanClock::time_point()> plan_now = [] { return PlanClock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall_now = [] {
    return std::chrono::system_clock::now();
  };
};

// What a message sent while the index is being cleared gets at once; nothing is stored.
inline constexpr std::string_view CLEARING_INDEX_TEXT =
    "Indexet töms just nu, så frågan har inte besvarats. Skicka den igen när det är klart.";

// Answers one message: `engine` events while the embedding server starts, `token` events
// as the reply is made, then the stored exchange as the payload. Busy at once when
// another ask runs (that ask is left alone); CLEARING_INDEX_TEXT at once while the
// index is being cleared. Failures of the store, the embedding
// server, the cache load (ProfileMismatch included), the answer, and storing the
// exchange are the error, with nothing of the exchange stored; failures of the optional
// pieces (memories, rewrite, boost, earlier turns, statistics, turn vector) are dropped.
// A cancelled answer is stored and returned with `cancelled` set.
[[nodiscard]] ServiceResult<AnswerPayload> ask_question(Service& service, const AskRequest& request,
                                                        const EventSink& sink,
                                                        const AskClocks& clocks = {});

// Learning after the answer was sent: when memory is on and the question is neither a
// memory command nor a request to write a document, the answering model names what is
// worth keeping of the question (with the history's last user turn as context) and it
// is stored. Runs outside `answering`, one at a time (`memory_busy`): when another
// extraction runs this one is skipped. The outcome is for tests only; the worker drops
// it, since the page has its answer already. Skipped runs succeed with no text.
ServiceResult<std::vector<std::string>> learn_from_question(Service& service,
                                                            const AskRequest& request,
                                                            std::int64_t now_ms);

// Milliseconds since 1970 of a wall-clock instant.
[[nodiscard]] std::int64_t unix_ms(std::chrono::system_clock::time_point instant);

}  // namespace tavro
