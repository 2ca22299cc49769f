// Embedding through the Engine: the embedding client together with the Engine that
// keeps it valid, and the retrying facade through which indexing, search, answering
// and memory recall embed texts. A model server that died or was restarted since the
// client was handed out costs one retry on a fresh client, not the caller's work.
//
// Threads: callable from any thread; the vectors belong to the caller. The retry may
// wait for the Engine to start the embedding server (up to its start limit).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime/client.hpp"
#include "core/runtime/engine.hpp"

namespace tavro {

// The embedding client together with the Engine that keeps it valid.
struct EmbeddingContext {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<EmbeddingClient> client;
};

// Asks the Engine for its embedding client (starting the server when needed).
[[nodiscard]] std::expected<EmbeddingContext, ServiceError> get_embedding_client(
    std::shared_ptr<Engine> engine);

// embed_documents with one retry: after an Http failure, a fresh client from the engine
// (which restarts the server when needed) serves one more attempt, whose result is
// final. An engine failure is Unavailable with its text; other failures are returned
// unchanged. The caller's client is not replaced.
[[nodiscard]] std::expected<std::vector<Vector>, RuntimeError> embed_documents_retrying(
    Engine& engine, const EmbeddingClient& client, const std::vector<std::string>& texts);
// embed_query with the same single retry.
[[nodiscard]] std::expected<Vector, RuntimeError> embed_query_retrying(
    Engine& engine, const EmbeddingClient& client, std::string_view question);

}  // namespace tavro
