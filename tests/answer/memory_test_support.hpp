// TableEmbeddings: an EmbeddingClient of two dimensions answering each text from a
// table (unknown texts get {0, 1}), failing every request with Http once told to.
// Used from one thread.
#pragma once

#include <map>
#include <string>

#include "core/runtime/client.hpp"

namespace tavro::testing {

class TableEmbeddings : public EmbeddingClient {
 public:
  std::map<std::string, Vector, std::less<>> vectors;
  bool fail = false;
  mutable int document_requests = 0;

  const EmbeddingProfile& profile() const override { return profile_; }
  std::expected<std::vector<Vector>, RuntimeError> embed_documents(
      const std::vector<std::string>& texts) const override {
    ++document_requests;
    if (fail) return std::unexpected(RuntimeError::Http{"nere"});
    std::vector<Vector> out;
    for (const auto& text : texts) out.push_back(vector_of(text));
    return out;
  }
  std::expected<Vector, RuntimeError> embed_query(std::string_view text) const override {
    if (fail) return std::unexpected(RuntimeError::Http{"nere"});
    return vector_of(text);
  }

 private:
  Vector vector_of(std::string_view text) const {
    const auto found = vectors.find(text);
    return found == vectors.end() ? Vector{0.0f, 1.0f} : found->second;
  }
  EmbeddingProfile profile_{"test-embed", "1", "f32", 2, true, ""};
};

}  // namespace tavro::testing
