/*
 * Remembers query embeddings per text: earlier successes are found by a linear search of the memo,
 * and anything else costs one call to embed_query_retrying.
 */
#include "core/search/query_embeddings.hpp"

namespace tavro {

std::expected<Vector, RuntimeError> QueryEmbeddings::embed(std::string_view text) {
  for (const auto& [known, vector] : memo_) {
    if (known == text) return vector;
  }
  auto vector = embed_query_retrying(*embedder_.engine, *embedder_.client, text);
  if (vector) memo_.emplace_back(std::string(text), *vector);
  return vector;
}

}  // namespace tavro
