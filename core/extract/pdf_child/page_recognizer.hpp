// Text recognition of rendered pages on worker threads, one engine per thread, so a
// long scanned PDF is recognised on all cores instead of one page after another.
//
// The engines are made one after another on a starter thread, while the caller
// renders the first pages, and only then do the workers start: making an engine sets
// Tesseract's process-wide debug output, which must not change while another thread
// recognises. Each result lands in the slot it was submitted for, so the outcome does
// not depend on which thread finished first.
//
// Threads: construct, submit and finish from one thread (the child's main thread);
// the starter and the workers own nothing the caller sees until finish. Dropping the
// recognizer without finish still joins them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/extract/pdf_child/render.hpp"
#include "platform/ocr/ocr.hpp"

namespace tavro::pdf_child {

// The processors this process may run on (its affinity mask), at least 1.
[[nodiscard]] std::size_t available_cores();

class PageRecognizer {
 public:
  // Up to `threads` workers, never more than `slots`; results are indexed 0..slots-1.
  // When no engine can be made there are no workers and every result stays empty.
  PageRecognizer(std::size_t threads, std::size_t slots);
  PageRecognizer(const PageRecognizer&) = delete;
  PageRecognizer& operator=(const PageRecognizer&) = delete;
  ~PageRecognizer();

  // Queues one page; waits while two pages are already waiting (while the engines are
  // made, one page a worker-to-be), so few bitmaps are alive at once.
  void submit(std::size_t slot, RgbaImage image);
  // Waits for every queued page. A slot holds the recognised text, or nothing when it
  // was never submitted or its recognition failed.
  [[nodiscard]] std::vector<std::optional<std::string>> finish();

 private:
  void start_workers();
  void work(platform::OcrEngine& engine);
  void stop();

  const std::size_t wanted_;  // workers to start
  std::thread starter_;
  // Written by the starter alone, read by stop once the starter has ended.
  std::vector<platform::OcrEngine> engines_;  // one per worker, each used by it alone
  std::vector<std::thread> workers_;
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::size_t, RgbaImage>> queue_;
  std::vector<std::optional<std::string>> results_;
  bool started_ = false;     // the starter is done
  std::size_t running_ = 0;  // workers started
  bool closing_ = false;
};

}  // namespace tavro::pdf_child
