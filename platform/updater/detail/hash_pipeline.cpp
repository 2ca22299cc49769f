/*
 * Overlaps hashing with a transfer. add gathers pieces and push queues each full block under the
 * mutex, while run, on the hasher thread, takes blocks in order and feeds the verifier. One
 * condition variable serves both waits: push waits for room, and run waits for a block or done_.
 * finish flushes the partial block, sets done_ and joins.
 */
#include "platform/updater/detail/hash_pipeline.hpp"

#include <utility>

#include "platform/process/start_thread.hpp"

namespace tavro::platform::updater::detail {
namespace {

constexpr std::size_t BLOCK_BYTES = 1 << 20;
constexpr std::size_t MAX_WAITING_BLOCKS = 8;

}  // namespace

HashPipeline::HashPipeline(FileVerifier& verifier) : verifier_(verifier) {
  gathering_.reserve(BLOCK_BYTES);
}

std::expected<std::unique_ptr<HashPipeline>, std::error_code> HashPipeline::start(
    FileVerifier& verifier) {
  // Plain new is used because the constructor is private; the object stays on the heap, so the
  // pointer the thread holds survives moves of the unique_ptr.
  std::unique_ptr<HashPipeline> pipeline(new HashPipeline(verifier));
  auto thread = start_thread([running = pipeline.get()] { running->run(); });
  if (!thread) return std::unexpected(thread.error());
  pipeline->hasher_ = std::move(*thread);
  return pipeline;
}

HashPipeline::~HashPipeline() { finish(); }

void HashPipeline::add(std::string_view piece) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
  gathering_.insert(gathering_.end(), bytes, bytes + piece.size());
  if (gathering_.size() < BLOCK_BYTES) return;
  push(std::exchange(gathering_, {}));
  gathering_.reserve(BLOCK_BYTES);
}

void HashPipeline::push(std::vector<std::uint8_t> block) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return blocks_.size() < MAX_WAITING_BLOCKS; });
  blocks_.push_back(std::move(block));
  changed_.notify_all();
}

void HashPipeline::finish() {
  // A second call returns here, as does the destructor after finish or a pipeline whose thread
  // never started.
  if (!hasher_.joinable()) return;
  if (!gathering_.empty()) push(std::exchange(gathering_, {}));
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
  hasher_.join();
}

void HashPipeline::run() {
  for (;;) {
    std::vector<std::uint8_t> block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !blocks_.empty() || done_; });
      // Reached only once done_ is set and the queue is empty, so every pushed block is hashed
      // before join returns.
      if (blocks_.empty()) return;
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    changed_.notify_all();
    verifier_.update(block);
  }
}

}  // namespace tavro::platform::updater::detail
