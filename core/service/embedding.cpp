/*
 * Makes one embedding call on the caller's client and, if it fails with an Http error, makes one
 * more on a fresh client from the Engine. Both retrying functions pass a lambda with their call to
 * with_one_retry. get_embedding_client returns the client together with the Engine that keeps it
 * valid.
 */
#include "core/service/embedding.hpp"

#include "core/result.hpp"

namespace tavro {
namespace {

// One attempt on `client`, and after an Http failure one more on a fresh client.
template <class T, class Attempt>
std::expected<T, RuntimeError> with_one_retry(Engine& engine, const EmbeddingClient& client,
                                              const Attempt& attempt) {
  auto first = attempt(client);
  // A success, or any error other than Http, is returned as it is. Only an Http failure points to
  // a dead or restarted server, so only that one is worth a fresh client.
  if (first || !std::holds_alternative<RuntimeError::Http>(first.error().value)) return first;
  auto fresh = engine.embedding_client();
  // The Engine's ServiceError is converted by client_unavailable, so both paths return the same
  // RuntimeError type.
  if (!fresh) return std::unexpected(client_unavailable(fresh.error()));
  // The second attempt's result is final, success or failure, so a call never tries more than
  // twice.
  return attempt(**fresh);
}

}  // namespace

std::expected<EmbeddingContext, ServiceError> get_embedding_client(std::shared_ptr<Engine> engine) {
  auto client = TAVRO_TRY(engine->embedding_client());
  // The engine is moved only after the call through it on the previous line, so the pointer is
  // still valid when that call uses it.
  return EmbeddingContext{std::move(engine), std::move(client)};
}

std::expected<std::vector<Vector>, RuntimeError> embed_documents_retrying(
    Engine& engine, const EmbeddingClient& client, const std::vector<std::string>& texts) {
  return with_one_retry<std::vector<Vector>>(
      engine, client, [&](const EmbeddingClient& c) { return c.embed_documents(texts); });
}

std::expected<Vector, RuntimeError> embed_query_retrying(Engine& engine,
                                                         const EmbeddingClient& client,
                                                         std::string_view question) {
  return with_one_retry<Vector>(engine, client,
                                [&](const EmbeddingClient& c) { return c.embed_query(question); });
}

}  // namespace tavro
