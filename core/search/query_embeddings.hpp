// QueryEmbeddings: the query embeddings of one ask, each text embedded once. The
// question, its rewrite, the memory recall and the related turns often embed the same
// text; the ask holds one of these and every step asks it instead of the model server.
//
// Threads: belongs to the one thread running the ask; not shareable. The context it
// embeds through must outlive it. Returned vectors are the caller's copies.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime/client.hpp"
#include "core/service/embedding.hpp"

namespace tavro {

class QueryEmbeddings {
 public:
  explicit QueryEmbeddings(const EmbeddingContext& embedder) : embedder_(embedder) {}
  QueryEmbeddings(const QueryEmbeddings&) = delete;
  QueryEmbeddings& operator=(const QueryEmbeddings&) = delete;

  const EmbeddingContext& embedder() const { return embedder_; }

  // The query embedding of `text` through embed_query_retrying, from the memo when this
  // text was embedded before. A failure is not remembered: the next call tries again,
  // as a separate embedding would have.
  [[nodiscard]] std::expected<Vector, RuntimeError> embed(std::string_view text);

 private:
  const EmbeddingContext& embedder_;
  // A handful of texts per ask: a list searched in order is all that is needed.
  std::vector<std::pair<std::string, Vector>> memo_;
};

}  // namespace tavro
