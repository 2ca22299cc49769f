// The retrying facade against the stand-in model server: a killed server, one dying
// during a request, and the failures that are final.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "core/runtime/server.hpp"
#include "core/service/embedding.hpp"
#include "testing/model-server/embedding.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::FailsWith;
using testing::HasErrorText;
using testing::StandinServer;

// An engine that starts a stand-in embedding server whenever its client is asked for
// and the last one is dead, counting the starts.
class StandinEngine : public Engine {
 public:
  explicit StandinEngine(StandinServer& standin) : standin_(standin) {}

  // Runs under the mutex. A set refuse flag fails at once without touching the process. A live
  // process gives back the same client. Otherwise the dead process is dropped, a new server is
  // started, and a new ServerEmbeddingClient is bound to its port and key. So after one kill, the
  // next call takes starts from 1 to 2.
  std::expected<std::shared_ptr<EmbeddingClient>, ServiceError> embedding_client() override {
    std::lock_guard lock(mutex_);
    if (refuse)
      return std::unexpected(
          ServiceError::Message{"Ange mappen med llama-server i inställningarna."});
    if (process && server_alive(*process)) return client;
    // Dropped before the start, so a failed start leaves no process behind and the next call tries
    // to start again.
    process.reset();
    auto started = start_server(standin_.params(false), false);
    // A failed start neither replaces the client nor counts as a start.
    if (!started) return std::unexpected(ServiceError(started.error()));
    process.emplace(std::move(*started));
    client = std::make_shared<ServerEmbeddingClient>(process->port(), process->api_key(),
                                                     default_embedding_profile());
    ++starts;
    return client;
  }
  // The facade tests use only embeddings; the remaining Engine members are inert.
  std::expected<std::shared_ptr<ChatClient>, ServiceError> chat_client() override {
    return std::unexpected(ServiceError::Message{"ingen chatt"});
  }
  EngineStatus engine_status() override { return {}; }
  std::expected<HardwareInfo, ServiceError> detect_hardware() override { return HardwareInfo{}; }
  std::shared_ptr<PdfExtractor> pdf_extractor() override { return nullptr; }
  void configure(const Settings&) override {}
  void shutdown() override {}
  void restart() override {}

  // Public so the tests can kill the server's child process and read starts directly.
  std::optional<ServerProcess> process;
  std::shared_ptr<EmbeddingClient> client;
  int starts = 0;
  // Once set, every later client request fails with the message above, as an unavailable engine
  // does.
  bool refuse = false;

 private:
  StandinServer& standin_;
  std::mutex mutex_;
};

// The held client points at the killed server. The facade's first try with it fails, so it asks
// the engine for a client, which starts a second server, and the retry succeeds. The query through
// the same stale client then gets the fresh server, which is still live, so starts stays 2.
TEST(RetryingFacade, RestartsAKilledServerOnce) {
  StandinServer standin;
  StandinEngine engine(standin);
  auto first = engine.embedding_client();
  ASSERT_TRUE(first) << first.error().text();
  std::shared_ptr<EmbeddingClient> held = *first;
  ::kill(engine.process->child().pid(), SIGKILL);
  EXPECT_TRUE(testing::wait_until([&] { return !server_alive(*engine.process); },
                                  "the killed server is reaped"));

  auto vectors = embed_documents_retrying(engine, *held, {"första", "andra"});
  ASSERT_TRUE(vectors) << vectors.error().text();
  EXPECT_EQ((*vectors)[1], standin::embed_text("andra"));
  EXPECT_EQ(engine.starts, 2);

  auto query = embed_query_retrying(engine, *held, "Vad?");
  ASSERT_TRUE(query) << query.error().text();
  EXPECT_EQ(*query, standin::embed_text("Vad?"));
  EXPECT_EQ(engine.starts, 2);  // the fresh server was still alive
}

TEST(RetryingFacade, ServerDyingDuringARequestIsRetried) {
  StandinServer standin;
  standin.configure({{"crash_after_requests", 1}});
  StandinEngine engine(standin);
  auto client = engine.embedding_client();
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->embed_documents({"ett"}));
  // The second request kills the server before it answers.
  EXPECT_THAT((*client)->embed_documents({"två"}), FailsWith<RuntimeError::Http>());
  // The connection closes a moment before the process can be reaped.
  EXPECT_TRUE(testing::wait_until([&] { return !server_alive(*engine.process); },
                                  "the killed server is reaped"));
  // Only once the process is reaped does server_alive report it dead, and only then does the
  // engine start a replacement instead of handing back the dead client.
  auto vectors = embed_documents_retrying(engine, **client, {"tre"});
  ASSERT_TRUE(vectors) << vectors.error().text();
  EXPECT_EQ(engine.starts, 2);
}

// Every embeddings request gets status 500. The server stays alive, so the retry reaches the same
// server and fails the same way, and that second HTTP error is returned with its status and body.
// With refuse set, the engine's refusal becomes the returned Unavailable text instead.
TEST(RetryingFacade, SecondHttpFailureAndEngineFailure) {
  StandinServer standin;
  standin.configure({{"responses", {{"/v1/embeddings", {{"status", 500}, {"body", "trasig"}}}}}});
  StandinEngine engine(standin);
  auto client = engine.embedding_client();
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_THAT(embed_documents_retrying(engine, **client, {"x"}),
              HasErrorText("fel vid anrop till modellmotorn: HTTP 500: trasig"));

  engine.refuse = true;
  EXPECT_THAT(
      embed_query_retrying(engine, **client, "x"),
      HasErrorText(
          "modellmotorn är inte tillgänglig: Ange mappen med llama-server i inställningarna."));
}

TEST(RetryingFacade, ProtocolErrorsAreNotRetried) {
  StandinServer standin;
  standin.configure({{"embedding_drop", 1}});
  StandinEngine engine(standin);
  auto client = engine.embedding_client();
  ASSERT_TRUE(client);
  engine.refuse = true;  // a retry would show as Unavailable
  EXPECT_THAT(embed_documents_retrying(engine, **client, {"x"}),
              FailsWith<RuntimeError::Protocol>());
}

}  // namespace
}  // namespace tavro
