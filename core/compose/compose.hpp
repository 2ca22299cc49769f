// The composition run: every planned document summarised batch by batch, the summaries
// merged into an overview, and one Markdown document with a header, the overview, the
// summaries per document and the list of sources. Also the first chunk of a planned
// document as the source its reply cites.
//
// Threads: the ask worker's, on its own Store; progress goes through the EventSink,
// which any thread may call. Results belong to the caller.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/answer/language_model.hpp"
#include "core/answer/prompt.hpp"
#include "core/compose/compose_error.hpp"
#include "core/compose/intent.hpp"
#include "core/compose/plan.hpp"
#include "core/compose/summarize.hpp"
#include "core/events.hpp"
#include "core/store/store.hpp"

namespace tavro {

struct ComposeOutput {
  std::string title;  // also the first heading
  std::string markdown;
};

// The calendar date of `now` in the local time zone, "YYYY-MM-DD": the user reads the
// date in the file as the day it was made where they are.
[[nodiscard]] std::string local_calendar_date(std::chrono::system_clock::time_point now);

// Summarises `documents` in order for `intent` and builds the document dated `now`.
// Emits "Läser dokument {i} av {n}: {title}\n" per document and "Sammanställer…\n"
// before the overview (two or more documents only). The first failure ends the run:
// Cancelled, Model, or Library when reading chunks fails; nothing partial is returned.
[[nodiscard]] std::expected<ComposeOutput, ComposeError> run_compose(
    Store& store, LanguageModel& model, const CancelCheck& is_cancelled,
    const std::vector<ComposeDocument>& documents, const ComposeIntent& intent,
    const EventSink& sink,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The document's first chunk as a hit without ranks, its locator read as search reads
// it; none when the document has no chunk (or no longer exists).
[[nodiscard]] std::expected<std::optional<SearchHit>, LibraryError> document_source(
    Store& store, const ComposeDocument& document);

// "[S1]", "[S2]", ... from the sources' labels, in order.
[[nodiscard]] std::vector<std::string> label_list(const std::vector<PromptSource>& sources);

}  // namespace tavro
