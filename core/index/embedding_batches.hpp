// The embedding inputs of consecutive documents, sent in requests of up to 16 texts by
// one helper thread while the job thread reads, chunks and writes the documents around
// them. A document's texts may span batches; its vectors come back, in input order,
// only once all of them are in. Documents come back in the order they were added.
//
// The helper sends a full batch as soon as it is free; a part batch only when the
// oldest document still waiting for vectors has nothing else to wait for (the first
// document of a run, the end of the queue), and then only that document's texts. So
// the server is not held idle for a batch to fill, and each request carries as many
// texts as the job thread has read ahead. After a failed batch nothing more is sent: the failure
// ends the run at the first document that had a text in it.
//
// Threads: every member function on the job's thread only; the helper only takes
// batches, runs embed_documents_retrying and hands back the vectors, under `mutex_`.
// Dropping the batches waits for a request in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime/client.hpp"
#include "core/service/embedding.hpp"
#include "core/service/service.hpp"

namespace tavro {

// What came back for one document.
struct EmbeddedDocument {
  std::vector<Vector> vectors;  // one per input, unless `misshapen` or `failure`
  // A batch with a text of this document came back with another number of vectors
  // than texts, so none of them can be told apart.
  bool misshapen = false;
  std::optional<RuntimeError> failure;  // a batch with a text of this document failed
};

class EmbeddingBatches {
 public:
  // The batches with their helper running, or the error that kept the helper from
  // starting (platform/process/start_thread.hpp: EAGAIN, this process's shortage).
  [[nodiscard]] static std::expected<std::unique_ptr<EmbeddingBatches>, std::error_code> start(
      EmbeddingContext embedding, std::size_t batch_size);
  EmbeddingBatches(const EmbeddingBatches&) = delete;
  EmbeddingBatches& operator=(const EmbeddingBatches&) = delete;
  ~EmbeddingBatches();

  // Queues one document's inputs (at least one) behind those added before.
  void add(std::vector<std::string> inputs);
  // Texts queued but not yet sent.
  std::size_t unsent() const;
  // A batch failed: nothing more is sent.
  bool stopped() const;
  // The oldest document not yet taken has all its vectors, or a failed batch held one
  // of its texts.
  bool front_ready() const;
  // Waits until fewer than `most` texts are unsent, the front is ready or a batch failed.
  void wait_until_below(std::size_t most);
  // Waits until the front is ready; at once when nothing was added.
  void wait_for_front();
  // Takes the oldest document; only when front_ready().
  EmbeddedDocument take_front();

 private:
  struct Pending {
    std::size_t awaiting = 0;  // texts not yet back
    EmbeddedDocument result;
  };
  struct Text {
    std::uint64_t document = 0;  // the number given by add(), counted from 0
    std::string text;
  };

  EmbeddingBatches(EmbeddingContext embedding, std::size_t batch_size);
  void helper();
  bool batch_due() const;  // with mutex_ held
  bool front_ready_locked() const;

  // Constant after construction.
  const EmbeddingContext embedding_;
  const std::size_t batch_size_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable work_;   // the helper waits for a batch to be due
  std::condition_variable done_;   // the job thread waits for vectors or room
  std::deque<Pending> documents_;  // from the oldest not yet taken
  std::uint64_t taken_ = 0;        // documents taken so far
  std::deque<Text> unsent_;
  bool in_flight_ = false;
  bool failed_ = false;
  bool closing_ = false;

  std::thread thread_;  // set by start() once everything above is made
};

}  // namespace tavro
