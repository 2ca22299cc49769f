// Hashing a download beside its transfer: pieces are gathered into blocks of about a
// mebibyte and handed to a thread that feeds the verifier, so hashing and receiving
// overlap instead of adding up. At most a few blocks wait; the transfer waits for the
// hasher when they are all taken.
//
// Threads: add and finish on the transfer's thread only; the verifier is touched by the
// pipeline's own thread until finish returns, and by the caller afterwards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/updater/minisign.hpp"

namespace tavro::platform::updater::detail {

class HashPipeline {
 public:
  // The pipeline with its thread running, or the error that kept the thread from
  // starting (platform/process/start_thread.hpp: EAGAIN, this process's shortage).
  [[nodiscard]] static std::expected<std::unique_ptr<HashPipeline>, std::error_code> start(
      FileVerifier& verifier);
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;
  ~HashPipeline();  // finishes, if finish was not called

  void add(std::string_view piece);
  // Hands over what is gathered and waits until every byte has been hashed.
  void finish();

 private:
  explicit HashPipeline(FileVerifier& verifier);
  void push(std::vector<std::uint8_t> block);
  void run();

  FileVerifier& verifier_;
  std::vector<std::uint8_t> gathering_;  // the transfer's thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> blocks_;  // guarded by mutex_
  bool done_ = false;                             // guarded by mutex_
  std::thread hasher_;
};

}  // namespace tavro::platform::updater::detail
