// A library of chunks written straight through the schema, and an embedding client
// whose query vectors the test chooses: what the retrieval tests search.
//
// Threads: the test's thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/client.hpp"
#include "core/service/embedding.hpp"
#include "core/store/store.hpp"
#include "tests/support/library.hpp"

namespace tavro::testing {

// An EmbeddingClient that answers queries from a table (unknown texts get `fallback`),
// counts the queries it answered, and fails every query with Protocol once told to.
class ChosenEmbeddings : public EmbeddingClient {
 public:
  explicit ChosenEmbeddings(std::uint32_t dims);

  std::map<std::string, Vector, std::less<>> queries;
  Vector fallback;
  bool fail = false;
  mutable std::atomic<int> calls{0};

  const EmbeddingProfile& profile() const override { return profile_; }
  std::expected<std::vector<Vector>, RuntimeError> embed_documents(
      const std::vector<std::string>& texts) const override;
  std::expected<Vector, RuntimeError> embed_query(std::string_view question) const override;

 private:
  EmbeddingProfile profile_;
};

// A unit vector of `dims` floats pointing along axis `axis`, scaled by `length`.
Vector axis_vector(std::uint32_t dims, std::uint32_t axis, float length = 1.0f);

// The test library with one source and rows inserted directly.
class SearchLibrary {
 public:
  explicit SearchLibrary(std::uint32_t dims = 4);

  // Inserts a document; gives its id.
  std::int64_t document(const std::string& rel_path, const std::string& status = "indexed",
                        const std::string& availability = "available");
  // Inserts a chunk of `document` (ordinals in insertion order); gives its id.
  std::int64_t chunk(std::int64_t document, const std::string& text,
                     const std::string& locator_json = "{}");
  // Stores `vector` for `chunk` under the client's profile.
  void vector(std::int64_t chunk, const Vector& vector);

  Store& store() { return store_; }
  Service& service() { return library_.service; }
  const EmbeddingContext& embedder() const { return embedder_; }
  ChosenEmbeddings& embeddings() { return *client_; }

 private:
  TestLibrary library_;
  std::shared_ptr<ChosenEmbeddings> client_;
  EmbeddingContext embedder_;
  Store store_;
  std::int64_t profile_id_ = 0;
  std::int64_t ordinal_ = 0;
};

}  // namespace tavro::testing
