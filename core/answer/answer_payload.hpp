// What the ask command hands back to the page for one exchange: the stored assistant
// message's id, the reply and its checks, and each source as the page sees it (the
// passage text, ranks and score stay behind). Wire form: AnswerPayload in
// core/events.hpp and docs/formats/page-events.md.
//
// Thread-safe: pure functions; results belong to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/answer/answer.hpp"
#include "core/answer/prompt.hpp"
#include "core/events.hpp"

namespace tavro {

// The source as the page sees it: label and the hit's place and marks.
[[nodiscard]] AnswerSource to_answer_source(const PromptSource& source);

// The payload of a stored answer: the Answer's text, lists, mark and counts, its
// sources in order, `message_id` and `cancelled`.
[[nodiscard]] AnswerPayload build_answer_payload(std::int64_t message_id, const Answer& answer,
                                                 bool cancelled);

// A reply made without the model: `text`, the sources as given (labels already set),
// their labels as the valid ones, everything else empty, false or 0.
[[nodiscard]] Answer direct_reply_answer(std::string text, std::vector<PromptSource> sources);

}  // namespace tavro
