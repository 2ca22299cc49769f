#include "tests/support/standin_servers.hpp"

#include <stdexcept>

namespace tavro::testing {
namespace {

ServerProcess started(const StandinServer& standin, bool generation) {
  auto server = start_server(standin.params(generation), false);
  if (!server) throw std::runtime_error(server.error().text());
  return std::move(*server);
}

}  // namespace

StandinServers::StandinServers()
    : embedding_(started(standin_, false)), chat_(started(standin_, true)) {}

void StandinServers::serve(FakeEngine& engine) const {
  engine.set_embedding_client(std::make_shared<ServerEmbeddingClient>(
      embedding_->port(), embedding_->api_key(), default_embedding_profile()));
  engine.set_chat_client(std::make_shared<ServerChatClient>(chat_->port(), chat_->api_key()));
}

}  // namespace tavro::testing
