// One search: the vector list, the full-text list, their fusion and the hits.
#include "core/search/search.hpp"

#include <unordered_set>

#include "core/search/detail/steps.hpp"
#include "core/search/vector_search.hpp"

namespace tavro {

std::expected<std::vector<SearchHit>, LibraryError> search_chunks(
    Store& store, const std::shared_ptr<const VectorCache>& cache, const EmbeddingContext& embedder,
    std::string_view question, const SearchOptions& options) {
  // A memo made for this call alone, so nothing embedded here is remembered after the search.
  QueryEmbeddings embeddings(embedder);
  return search_chunks(store, cache, embeddings, question, options);
}

std::expected<std::vector<SearchHit>, LibraryError> search_chunks(
    Store& store, const std::shared_ptr<const VectorCache>& cache, QueryEmbeddings& embeddings,
    std::string_view question, const SearchOptions& options) {
  // The filter is copied once into a hash set that both lists test. A filter that is present but
  // empty lets no chunk count in either list.
  std::optional<std::unordered_set<std::int64_t>> filter;
  if (options.document_filter) {
    filter.emplace(options.document_filter->begin(), options.document_filter->end());
  }
  const std::unordered_set<std::int64_t>* in_filter = filter ? &*filter : nullptr;

  std::vector<std::int64_t> vector_list;
  // The question is embedded only when there is a non-empty cache to search, so a missing cache
  // costs no request.
  if (options.use_vectors && cache != nullptr && cache->rows() > 0) {
    auto query = embeddings.embed(question);
    if (!query) return std::unexpected(LibraryError(std::move(query.error())));
    // A vector of another length (a different model answering) gives no vector list.
    for (const ScoredChunk& row : top_vector_hits(*cache, *query, in_filter, options.vector_k)) {
      vector_list.push_back(row.chunk_id);
    }
  }

  std::vector<std::int64_t> fts_list;
  // A question that yields no terms gives an empty expression, and fts_list returns no rows for
  // it.
  if (options.use_fts) {
    fts_list = TAVRO_TRY(
        search_detail::fts_list(store, fts_match_expression(question), in_filter, options.fts_k));
  }

  // With the default weight of 0.3, a chunk first in both lists scores 1/60 + 0.3/60. If both
  // lists are empty, there are no hits.
  const auto fused = search_detail::fuse_ranks(vector_list, fts_list, options.fts_weight);
  // The limit is applied after unavailable chunks and duplicate texts are dropped.
  return search_detail::read_hits(store, fused, options.limit);
}

}  // namespace tavro
