#include <unordered_set>

#include "core/answer/answer.hpp"
#include "core/result.hpp"

// The retrieval half of answering: the question's search, the rewrite's, and their
// fusion with the boosted documents, before the prompt is built from the hits.
namespace tavro {
namespace {

// The question's hits, fused with the rewrite's and the boost when there are any.
std::expected<std::vector<SearchHit>, LibraryError> answer_hits(
    Store& store, const std::shared_ptr<const VectorCache>& cache, QueryEmbeddings& embeddings,
    std::string_view question, const AnswerRequest& request) {
  auto hits = TAVRO_TRY(search_chunks(store, cache, embeddings, question, request.options));
  if (!request.rewrite && request.boost_documents.empty()) return hits;
  std::vector<std::pair<std::vector<SearchHit>, float>> lists;
  if (request.rewrite) {
    auto rewritten =
        TAVRO_TRY(search_chunks(store, cache, embeddings, *request.rewrite, request.options));
    lists.emplace_back(std::move(hits), 0.5f);
    lists.emplace_back(std::move(rewritten), 1.0f);
  } else {
    lists.emplace_back(std::move(hits), 1.0f);
  }
  const std::unordered_set<std::int64_t> boosted(request.boost_documents.begin(),
                                                 request.boost_documents.end());
  return fuse_hit_lists(lists, boosted, request.options.limit);
}

}  // namespace

std::expected<Answer, LibraryError> answer_with_sources(
    Store& store, const std::shared_ptr<const VectorCache>& cache, const EmbeddingContext& embedder,
    LanguageModel& model, std::string_view question, const std::vector<ChatMessage>& history,
    const AnswerRequest& request, AnswerProgress& progress) {
  QueryEmbeddings embeddings(embedder);
  return answer_with_sources(store, cache, embeddings, model, question, history, request, progress);
}

std::expected<Answer, LibraryError> answer_with_sources(
    Store& store, const std::shared_ptr<const VectorCache>& cache, QueryEmbeddings& embeddings,
    LanguageModel& model, std::string_view question, const std::vector<ChatMessage>& history,
    const AnswerRequest& request, AnswerProgress& progress) {
  const auto hits = TAVRO_TRY(answer_hits(store, cache, embeddings, question, request));
  return answer_from_hits(model, question, history, request, hits, progress);
}

}  // namespace tavro
