// Embedding batches: which texts share a request, which document each vector goes
// back to, and what a failed or misshapen reply does. The client is a double whose
// first request waits for the test, so the texts read ahead while it is in flight are
// known.
#include "core/index/embedding_batches.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "tests/support/fake_engine.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;

// Each text "dD.T" gets the vector {D, T}. The first request waits until released;
// `fail_at` fails that request (1-based), `short_at` answers it one vector short.
class GatedEmbeddings : public EmbeddingClient {
 public:
  const EmbeddingProfile& profile() const override { return profile_; }
  std::expected<std::vector<Vector>, RuntimeError> embed_documents(
      const std::vector<std::string>& texts) const override {
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(texts);
      number = requests_.size();
    }
    if (number == 1) {
      entered_.set_value();
      if (release_.get_future().wait_for(testing::WAIT_LIMIT) != std::future_status::ready) {
        ADD_FAILURE() << "the first request was not released";
      }
    }
    if (number == fail_at) return std::unexpected(RuntimeError(RuntimeError::Protocol{"trasig"}));
    std::vector<Vector> vectors;
    for (const auto& text : texts) {
      const auto dot = text.find('.');
      vectors.push_back({std::stof(text.substr(1, dot - 1)), std::stof(text.substr(dot + 1))});
    }
    if (number == short_at) vectors.pop_back();
    return vectors;
  }
  std::expected<Vector, RuntimeError> embed_query(std::string_view) const override {
    return std::unexpected(RuntimeError(RuntimeError::Protocol{"används inte"}));
  }

  [[nodiscard]] bool wait_until_entered() {
    return entered_.get_future().wait_for(testing::WAIT_LIMIT) == std::future_status::ready;
  }
  void release() { release_.set_value(); }
  std::vector<std::vector<std::string>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::size_t fail_at = 0;
  std::size_t short_at = 0;

 private:
  EmbeddingProfile profile_ = default_embedding_profile();
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> requests_;
  mutable std::promise<void> entered_, release_;
};

std::vector<std::string> texts_of(int document, int count) {
  std::vector<std::string> texts;
  for (int t = 0; t < count; ++t) {
    texts.push_back("d" + std::to_string(document) + "." + std::to_string(t));
  }
  return texts;
}

class EmbeddingBatchesTest : public ::testing::Test {
 protected:
  // Adds document 0 alone and waits until its request is with the client.
  void start_with_one_document(EmbeddingBatches& batches) {
    batches.add(texts_of(0, 1));
    EXPECT_TRUE(client_->wait_until_entered()) << "the first request never reached the client";
  }
  EmbeddedDocument next(EmbeddingBatches& batches) {
    batches.wait_for_front();
    return batches.take_front();
  }

  std::shared_ptr<GatedEmbeddings> client_ = std::make_shared<GatedEmbeddings>();
  std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>();
  EmbeddingContext context_{engine_, client_};
};

TEST_F(EmbeddingBatchesTest, FullBatchesSpanDocumentsAndPartBatchesCarryOnlyTheOldest) {
  {
    const auto owned = EmbeddingBatches::start(context_, 16).value();
    EmbeddingBatches& batches = *owned;
    start_with_one_document(batches);
    // Read ahead while the first request is out: nine one-text documents, one of ten
    // texts, then ten more of one.
    for (int d = 1; d <= 20; ++d) batches.add(texts_of(d, d == 10 ? 10 : 1));
    EXPECT_EQ(batches.unsent(), 29u);
    client_->release();

    for (int d = 0; d <= 20; ++d) {
      SCOPED_TRACE(d);
      const EmbeddedDocument document = next(batches);
      EXPECT_FALSE(document.misshapen);
      EXPECT_FALSE(document.failure);
      const int count = d == 10 ? 10 : 1;
      ASSERT_EQ(document.vectors.size(), static_cast<std::size_t>(count));
      for (int t = 0; t < count; ++t) {
        EXPECT_THAT(document.vectors[t], ElementsAre(float(d), float(t)));
      }
    }
  }
  const auto requests = client_->requests();
  ASSERT_EQ(requests.size(), 1u + 1u + 1u + 10u);
  EXPECT_THAT(requests[0], ElementsAre("d0.0"));
  // A full batch: documents 1 to 9 and the first seven texts of document 10.
  ASSERT_EQ(requests[1].size(), 16u);
  EXPECT_EQ(requests[1].front(), "d1.0");
  EXPECT_EQ(requests[1].back(), "d10.6");
  // Then what the oldest document still lacks, one document at a time.
  EXPECT_THAT(requests[2], ElementsAre("d10.7", "d10.8", "d10.9"));
  for (int d = 11; d <= 20; ++d) {
    EXPECT_THAT(requests[d - 8], ElementsAre("d" + std::to_string(d) + ".0"));
  }
}

TEST_F(EmbeddingBatchesTest, AFailedBatchFailsItsDocumentsAndNothingMoreIsSent) {
  client_->fail_at = 2;
  const auto owned = EmbeddingBatches::start(context_, 16).value();
  EmbeddingBatches& batches = *owned;
  start_with_one_document(batches);
  batches.add(texts_of(1, 20));  // its first sixteen texts go in the failing request
  batches.add(texts_of(2, 1));
  client_->release();

  EXPECT_THAT(next(batches).vectors, ElementsAre(ElementsAre(0.0f, 0.0f)));
  const EmbeddedDocument failed = next(batches);
  ASSERT_TRUE(failed.failure);
  EXPECT_EQ(failed.failure->text(), RuntimeError(RuntimeError::Protocol{"trasig"}).text());
  EXPECT_TRUE(batches.stopped());
  EXPECT_FALSE(batches.front_ready());
  EXPECT_EQ(batches.unsent(), 5u);
  EXPECT_EQ(client_->requests().size(), 2u);
}

TEST_F(EmbeddingBatchesTest, AReplyWithTheWrongCountMarksItsDocumentsAndTheNextGoOn) {
  client_->short_at = 1;
  const auto owned = EmbeddingBatches::start(context_, 16).value();
  EmbeddingBatches& batches = *owned;
  start_with_one_document(batches);
  batches.add(texts_of(1, 2));
  client_->release();

  const EmbeddedDocument misshapen = next(batches);
  EXPECT_TRUE(misshapen.misshapen);
  EXPECT_TRUE(misshapen.vectors.empty());
  const EmbeddedDocument whole = next(batches);
  EXPECT_FALSE(whole.misshapen);
  EXPECT_THAT(whole.vectors, ElementsAre(ElementsAre(1.0f, 0.0f), ElementsAre(1.0f, 1.0f)));
}

}  // namespace
}  // namespace tavro
