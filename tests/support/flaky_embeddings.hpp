// FlakyEmbeddings: an EmbeddingClient that passes requests on to another one, except
// that it shortens to three floats the vectors of texts holding "KORT" (a reply of the
// wrong shape), and, once told, fails every request after a number of answered ones as
// a server gone away would (RuntimeError::Http "nere").
//
// Threads: any thread, as the client it wraps; the inner client is shared.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/client.hpp"

namespace tavro::testing {

class FlakyEmbeddings : public EmbeddingClient {
 public:
  explicit FlakyEmbeddings(std::shared_ptr<EmbeddingClient> inner) : inner_(std::move(inner)) {}

  // Answers `requests` more document requests, then fails every one.
  void fail_after(int requests) { remaining_ = requests; }

  const EmbeddingProfile& profile() const override { return inner_->profile(); }
  std::expected<std::vector<Vector>, RuntimeError> embed_documents(
      const std::vector<std::string>& texts) const override;
  std::expected<Vector, RuntimeError> embed_query(std::string_view question) const override {
    return inner_->embed_query(question);
  }

 private:
  std::shared_ptr<EmbeddingClient> inner_;
  mutable std::atomic<int> remaining_{-1};  // requests still answered; -1: never fail
};

}  // namespace tavro::testing
