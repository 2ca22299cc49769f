// The question branch of an ask: a message that is no memory command and no document
// step, answered from the library through retrieval and the answering model, with the
// optional pieces (recalled memories, follow-up rewrite, boost of the documents cited
// last, earlier turns) added when they can be had, then stored with its sources, its
// statistics and its turn vector.
//
// Threads: the ask worker's, while it holds `answering`; everything runs on the ask's
// own Store. The payload belongs to the caller.
#pragma once

#include <memory>

#include "core/answer/language_model.hpp"
#include "core/ask/ask.hpp"
#include "core/search/vector_cache.hpp"
#include "core/service/embedding.hpp"

namespace tavro::ask_detail {

// What the ask has set up before the question: its Store, the embedding server, the
// cache handle it took (read without any lock) and the model.
struct QuestionContext {
  Service& service;
  Store& store;
  const EmbeddingContext& embedder;
  const std::shared_ptr<const VectorCache>& cache;
  LanguageModel& model;
};

// Answers `request.question`, streaming through `sink`, and stores the exchange. A
// failed answer, conversation lookup or store is the error, with nothing stored.
[[nodiscard]] ServiceResult<AnswerPayload> answer_library_question(const QuestionContext& context,
                                                                   const AskRequest& request,
                                                                   const EventSink& sink,
                                                                   const AskClocks& clocks);

}  // namespace tavro::ask_detail
