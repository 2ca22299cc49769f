/*
 * Sends queued embedding texts in batches: add() appends each document's texts to unsent_ and a
 * Pending entry to documents_, and the helper thread started by start() takes batches, calls
 * embed_documents_retrying with the lock released, and hands each vector back to the document that
 * owns it. A document's number is taken_ plus its place in documents_, so a text's number minus
 * taken_ finds its Pending entry. The job thread waits on done_ for room or a ready front and
 * takes documents in order with take_front(), while the helper waits on work_ until a batch is
 * due. The destructor sets closing_ and joins.
 */
#include "core/index/embedding_batches.hpp"

#include <exception>
#include <utility>

#include "platform/process/start_thread.hpp"

namespace tavro {
namespace {

// The helper thread's top: nothing thrown may leave it.
std::expected<std::vector<Vector>, RuntimeError> embed_batch(
    const EmbeddingContext& embedding, const std::vector<std::string>& texts) noexcept {
  try {
    return embed_documents_retrying(*embedding.engine, *embedding.client, texts);
  } catch (const std::exception& e) {
    return std::unexpected(RuntimeError(RuntimeError::Protocol{e.what()}));
  } catch (...) {
    return std::unexpected(RuntimeError(RuntimeError::Protocol{"okänt undantag"}));
  }
}

}  // namespace

EmbeddingBatches::EmbeddingBatches(EmbeddingContext embedding, std::size_t batch_size)
    : embedding_(std::move(embedding)), batch_size_(batch_size) {}

std::expected<std::unique_ptr<EmbeddingBatches>, std::error_code> EmbeddingBatches::start(
    EmbeddingContext embedding, std::size_t batch_size) {
  std::unique_ptr<EmbeddingBatches> batches(new EmbeddingBatches(std::move(embedding), batch_size));
  // The thread starts only once the object exists, so the captured pointer is valid. If starting
  // fails, the object is dropped with no joinable thread.
  auto helper = platform::start_thread([running = batches.get()] { running->helper(); });
  if (!helper) return std::unexpected(helper.error());
  batches->thread_ = std::move(*helper);
  return batches;
}

EmbeddingBatches::~EmbeddingBatches() {
  // A helper that never started has nothing to stop or join.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void EmbeddingBatches::add(std::vector<std::string> inputs) {
  {
    std::lock_guard lock(mutex_);
    // For example, with 3 documents taken and 2 still pending, this document is number 5.
    const std::uint64_t number = taken_ + documents_.size();
    documents_.push_back(Pending{inputs.size(), {}});
    for (auto& text : inputs) unsent_.push_back(Text{number, std::move(text)});
  }
  work_.notify_one();
}

std::size_t EmbeddingBatches::unsent() const {
  std::lock_guard lock(mutex_);
  return unsent_.size();
}

bool EmbeddingBatches::stopped() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool EmbeddingBatches::front_ready() const {
  std::lock_guard lock(mutex_);
  return front_ready_locked();
}

bool EmbeddingBatches::front_ready_locked() const {
  // A failed batch makes the front ready even while some of its texts are still not back.
  return !documents_.empty() &&
         (documents_.front().awaiting == 0 || documents_.front().result.failure);
}

void EmbeddingBatches::wait_until_below(std::size_t most) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return unsent_.size() < most || failed_ || front_ready_locked(); });
}

void EmbeddingBatches::wait_for_front() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return documents_.empty() || front_ready_locked(); });
}

EmbeddedDocument EmbeddingBatches::take_front() {
  EmbeddedDocument result;
  {
    std::lock_guard lock(mutex_);
    result = std::move(documents_.front().result);
    documents_.pop_front();
    ++taken_;
  }
  work_.notify_one();  // the next document may now be the one a part batch is for
  return result;
}

bool EmbeddingBatches::batch_due() const {
  if (in_flight_ || failed_ || unsent_.empty()) return false;
  // When the oldest document still lacks vectors, a part batch is sent rather than waiting for the
  // batch to fill.
  const bool stalled = !documents_.empty() && documents_.front().awaiting > 0;
  return unsent_.size() >= batch_size_ || stalled;
}

void EmbeddingBatches::helper() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return closing_ || batch_due(); });
    if (closing_) return;
    std::vector<std::string> texts;
    std::vector<std::uint64_t> owners;
    // A part batch carries only what the oldest document still lacks: no later document
    // is held to a batch that was not full, whatever the timing.
    const bool part = unsent_.size() < batch_size_;
    while (!unsent_.empty() && texts.size() < batch_size_ &&
           (!part || unsent_.front().document == taken_)) {
      texts.push_back(std::move(unsent_.front().text));
      owners.push_back(unsent_.front().document);
      unsent_.pop_front();
    }
    in_flight_ = true;
    lock.unlock();
    // unsent_ has shrunk, so a wait_until_below caller may go on.
    done_.notify_one();  // room for more texts
    auto result = embed_batch(embedding_, texts);
    lock.lock();
    in_flight_ = false;
    // If the count differs, no vector can be matched to its text, so every owner is marked
    // misshapen.
    const bool shaped = result && result->size() == owners.size();
    if (!result) failed_ = true;
    for (std::size_t i = 0; i < owners.size(); ++i) {
      // A document with a text in this batch still awaits it, so front_ready() was false and it is
      // still in documents_.
      Pending& pending = documents_[owners[i] - taken_];
      --pending.awaiting;
      if (!result) {
        pending.result.failure = result.error();
      } else if (!shaped) {
        pending.result.misshapen = true;
      } else {
        pending.result.vectors.push_back(std::move((*result)[i]));
      }
    }
    done_.notify_one();
  }
}

}  // namespace tavro
