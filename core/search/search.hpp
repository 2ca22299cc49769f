// Retrieval: the passages of the library that best match a question. Two ranked lists,
// full text (FTS5 bm25 over `chunks_fts`) and vectors (the dot product of the question's
// embedding with every vector of the VectorCache), fused by reciprocal rank; the best
// chunks are read with their document and locator, byte-identical texts dropped. Only
// chunks of documents that are indexed and available are ever returned.
//
// Threads: a search runs on its caller's thread, on the caller's Store; the cache is
// read through the caller's shared handle and never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/search/query_embeddings.hpp"
#include "core/search/vector_cache.hpp"
#include "core/service/embedding.hpp"
#include "core/store/store.hpp"

namespace tavro {

struct SearchOptions {
  // When present, only chunks of these documents count, in both lists.
  std::optional<std::vector<std::int64_t>> document_filter;
  std::uint32_t vector_k = 30;
  std::uint32_t fts_k = 30;
  std::uint32_t limit = 8;
  float fts_weight = 0.3f;
  bool use_fts = true;
  bool use_vectors = true;
};

struct SearchHit {
  std::optional<std::uint32_t> vector_rank;  // 0-based place in the vector list
  std::optional<std::uint32_t> fts_rank;     // 0-based place in the full-text list
  std::string rel_path;
  std::string title;
  std::string text;
  std::string heading_path;
  std::int64_t chunk_id = 0;
  std::int64_t document_id = 0;
  std::optional<std::uint32_t> page;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  bool paragraphs = false;
  bool ocr = false;
  bool vision = false;
  float score = 0.0f;  // the fused score; fuse_hit_lists replaces it

  bool operator==(const SearchHit&) const = default;
};

inline constexpr float BOOST_FACTOR = 1.15f;

// The hits for `question` in fused order, at most `options.limit`. The embedding fails:
// LibraryError Runtime; a database failure of the full-text query or of preparing the
// hit statement: LibraryError Db. A null or empty cache means no vector list.
[[nodiscard]] std::expected<std::vector<SearchHit>, LibraryError> search_chunks(
    Store& store, const std::shared_ptr<const VectorCache>& cache, const EmbeddingContext& embedder,
    std::string_view question, const SearchOptions& options);
// As above, the question embedded through the ask's memo, so a text the ask embedded
// before costs no second request.
[[nodiscard]] std::expected<std::vector<SearchHit>, LibraryError> search_chunks(
    Store& store, const std::shared_ptr<const VectorCache>& cache, QueryEmbeddings& embeddings,
    std::string_view question, const SearchOptions& options);

// Turns the word collected so far into at most one FTS5 term, appends it to `terms` and
// empties `word`.
void query_term(std::string& word, std::vector<std::string>& terms);

// The FTS5 match expression of a question: its terms joined with " OR "; empty when the
// question gives no term.
std::string fts_match_expression(std::string_view question);

// Sets `hit.score` to its entry in `fused_scores` (0 when it has none), times
// `boost_factor` when its document is among `boosted_documents`.
void apply_fused_score(SearchHit& hit, const std::unordered_map<std::int64_t, float>& fused_scores,
                       const std::unordered_set<std::int64_t>& boosted_documents,
                       float boost_factor);

// Several hit lists fused into one: weight / (61 + position) per list, the first copy
// of a chunk kept, the boost applied, then the best `limit` by score (total order),
// ties by ascending chunk id.
std::vector<SearchHit> fuse_hit_lists(
    const std::vector<std::pair<std::vector<SearchHit>, float>>& lists,
    const std::unordered_set<std::int64_t>& boosted_documents, std::size_t limit);

}  // namespace tavro
