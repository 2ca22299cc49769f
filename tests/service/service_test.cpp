/*
 * Tests the flag claim that lets one caller at a time hold an atomic flag: claiming sets it, and
 * dropping or releasing the claim clears it. Also checks a freshly built Service's idle state and
 * the texts that memory errors become as service errors.
 */
#include "core/service/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/store/memory.hpp"
#include "core/store/store.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::FailsWith;
using testing::FakeEngine;
using testing::HasErrorText;
using testing::Succeeds;

// Fifty rounds give the race many chances. The start barrier lines both threads up, and the done
// barrier keeps the winner's claim alive until the other thread has tried.
TEST(FlagClaims, TwoClaimsAtOnceGiveOneWinner) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> answering{false};
    std::barrier start(2);
    std::optional<std::expected<FlagClaim, ServiceError>> results[2];
    std::barrier done(2);
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i].emplace(claim_flag(answering));
        done.arrive_and_wait();  // hold the claim until both have tried
      });
    }
    for (auto& t : threads) t.join();
    const int winners = results[0]->has_value() + results[1]->has_value();
    ASSERT_EQ(winners, 1);
    const auto& loser = results[0]->has_value() ? *results[1] : *results[0];
    EXPECT_THAT(loser, HasErrorText("en likadan operation pågår redan"));
  }
}

TEST(FlagClaims, DroppingAClaimReleasesTheFlag) {
  std::atomic<bool> flag{false};
  {
    auto claim = claim_flag(flag);
    ASSERT_TRUE(claim.has_value());
    EXPECT_TRUE(flag.load());
    EXPECT_THAT(claim_flag(flag), FailsWith<ServiceError::Busy>());
    EXPECT_EQ(try_claim_flag(flag), std::nullopt);
    // A refused claim, whether from claim_flag or try_claim_flag, must not clear the flag that the
    // holder set.
    EXPECT_TRUE(flag.load()) << "a failed claim must leave the holder's flag set";
  }
  EXPECT_FALSE(flag.load());

  auto claim = claim_flag(flag);
  claim->release();
  EXPECT_FALSE(flag.load());
  // Reassigning `claim` on the next line destroys the released claim. That destructor must leave
  // the flag set by `again` alone.
  auto again = claim_flag(flag);  // the released claim's destructor must not clear this one
  claim = std::unexpected(ServiceError::Busy{});
  EXPECT_TRUE(flag.load());
}

TEST(ServiceHandle, StartsEmptyAndStopped) {
  testing::TempDir dir;
  Service service(dir / "library.sqlite", std::make_shared<FakeEngine>());
  EXPECT_EQ(service.watch_status.get().state, "stopped");
  EXPECT_EQ(service.watch_status.get().message, "");
  EXPECT_EQ(service.settle_time.get(), std::chrono::seconds(2));
  EXPECT_FALSE(service.job_busy || service.answering || service.downloading ||
               service.memory_busy || service.cancel_answer || service.cancel_download);
  EXPECT_EQ(service.vector_cache.get(), nullptr);
  EXPECT_FALSE(service.known_folders.get().documents_dir.has_value());
}

// A model error becomes "modellfel: " followed by its variant and quoted text, escapes kept. A
// database error becomes "databasfel: " followed by SQLite's message.
TEST(ServiceHandle, MemoryFailuresBecomeMessages) {
  EXPECT_THAT(memory_error_to_service_error({}), Succeeds());
  const std::expected<void, MemoryError> model_failure =
      std::unexpected(MemoryError{RuntimeError(RuntimeError::Http{"avbruten \"läsning\""})});
  EXPECT_THAT(memory_error_to_service_error(model_failure),
              HasErrorText(R"(modellfel: Http("avbruten \"läsning\""))"));
  const std::expected<void, MemoryError> library_failure =
      std::unexpected(MemoryError{LibraryError(DbError::Sqlite{5, "database is locked"})});
  EXPECT_THAT(memory_error_to_service_error(library_failure),
              HasErrorText("databasfel: database is locked"));
}

}  // namespace
}  // namespace tavro
