/*
 * Checks that get_embedding_client passes a fake engine's client error on with its text unchanged.
 */
#include "core/service/embedding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_engine.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::HasErrorText;

TEST(GetEmbeddingClient, EngineFailurePassesThroughUnchanged) {
  auto engine = std::make_shared<testing::FakeEngine>();
  engine->set_client_error("modellfilen saknas");
  EXPECT_THAT(get_embedding_client(engine), HasErrorText("modellfilen saknas"));
}

}  // namespace
}  // namespace tavro
