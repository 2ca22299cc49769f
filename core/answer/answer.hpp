// Answering a question from the library: retrieval for the question (and for its
// rewrite), the best passages as sources S1, S2, … within a token budget, the reply
// streamed to the page piece by piece as `token` events, then the checks on the reply
// (core/answer/citations.hpp). With no hit the fixed abstention sentence is the answer
// and the model is not asked.
//
// Threads: runs on the ask worker's thread; the token callback runs there too and only
// writes this answer's AnswerProgress. The cancel flag may be raised from any thread.
// The Answer belongs to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer/language_model.hpp"
#include "core/answer/prompt.hpp"
#include "core/errors.hpp"
#include "core/events.hpp"
#include "core/search/search.hpp"
#include "core/service/service.hpp"

namespace tavro {

struct AnswerRequest {
  std::vector<std::string> notes;             // about the user, after the sources
  std::vector<std::int64_t> boost_documents;  // hits of these documents score × 1.15
  std::vector<std::string> earlier_turns;     // lines about earlier turns, after the notes
  SearchOptions options;                      // of both searches
  std::optional<std::string> rewrite;         // stand-alone form of a follow-up
  SamplingParams sampling{1.0f, 0.95f, 64, 1024};
  std::uint32_t source_budget = 2500;  // tokens of all sources together
};

struct Answer {
  std::string text;                   // the reply exactly as streamed
  std::vector<PromptSource> sources;  // every source given to the model, in label order
  std::vector<std::string> valid_labels;
  std::vector<std::string> invalid_labels;
  std::vector<std::string> unsupported_quotes;
  std::uint32_t prompt_tokens = 0;  // 0 when the model was not asked
  std::uint32_t completion_tokens = 0;
  bool abstained = false;
};

// Shared between the caller and the token callback of one answer; the caller makes it
// and reads it afterwards.
struct AnswerProgress {
  using Clock = std::chrono::steady_clock;

  AnswerProgress(EventSink sink_to_page, Service& answering_service)
      : sink(std::move(sink_to_page)), service(answering_service) {}

  EventSink sink;    // carries the pieces to the page
  Service& service;  // whose cancel_answer flag is read
  std::optional<Clock::time_point> first_token_at;
  std::optional<Clock::time_point> last_token_at;
  bool cancelled = false;
};

// The token callback of an answer: stamps the times, emits the piece as a `token`
// event, and returns true (stop) once cancel_answer is raised, setting `cancelled`; the
// piece that saw the flag has been emitted.
bool on_answer_token(AnswerProgress& progress, std::string_view piece);

// The answer to `question`. `history` is already prepared by prompt_history. A failed
// search is its LibraryError (nothing emitted yet); a failed model call is
// LibraryError Runtime (some pieces may have been emitted). A cancelled stream is no
// failure: the answer holds the text received so far and `progress.cancelled` is set.
[[nodiscard]] std::expected<Answer, LibraryError> answer_with_sources(
    Store& store, const std::shared_ptr<const VectorCache>& cache, const EmbeddingContext& embedder,
    LanguageModel& model, std::string_view question, const std::vector<ChatMessage>& history,
    const AnswerRequest& request, AnswerProgress& progress);

// As above, every query embedded through the ask's memo, so a text the ask embedded
// before (for memories or earlier turns) costs no second request.
[[nodiscard]] std::expected<Answer, LibraryError> answer_with_sources(
    Store& store, const std::shared_ptr<const VectorCache>& cache, QueryEmbeddings& embeddings,
    LanguageModel& model, std::string_view question, const std::vector<ChatMessage>& history,
    const AnswerRequest& request, AnswerProgress& progress);

// The part of answer_with_sources after retrieval, for hits found already: the
// no-source path when `hits` is empty, else the prompt, the model call and the checks.
[[nodiscard]] std::expected<Answer, LibraryError> answer_from_hits(
    LanguageModel& model, std::string_view question, const std::vector<ChatMessage>& history,
    const AnswerRequest& request, const std::vector<SearchHit>& hits, AnswerProgress& progress);

}  // namespace tavro
