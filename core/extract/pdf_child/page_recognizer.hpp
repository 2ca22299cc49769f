// Text recognition of rendered pages on worker threads, one engine per thread, so a
// long scanned PDF is recognised on all cores instead of one page after another.
//
// Each worker makes its own engine as it starts, all of them side by side, while the
// caller renders the first pages: making one takes about as long as rendering a page,
// and made one after another they held the last worker back by the time of seven.
// Tesseract's process-wide diagnostics are switched off once before any worker starts,
// so making an engine touches nothing another thread reads. Each result lands in the
// slot it was submitted for, so the outcome does not depend on which thread finished
// first.
//
// Threads: construct, submit and finish from one thread (the child's main thread);
// the workers own nothing the caller sees until finish. Dropping the recognizer
// without finish still joins them.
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

class PageRecognizer {
 public:
  // Up to `threads` workers, never more than `slots`; results are indexed 0..slots-1.
  // A worker whose engine cannot be made ends at once; when none has an engine, every
  // result stays empty.
  PageRecognizer(std::size_t threads, std::size_t slots);
  PageRecognizer(const PageRecognizer&) = delete;
  PageRecognizer& operator=(const PageRecognizer&) = delete;
  ~PageRecognizer();

  // Queues one page, and returns at once while a worker is free or still making its
  // engine; otherwise waits until fewer than two pages wait, so few bitmaps are alive
  // at once. A page submitted when no worker is left is dropped (its slot stays empty).
  void submit(std::size_t slot, RgbaImage image);
  // Waits for every queued page. A slot holds the recognised text, or nothing when it
  // was never submitted or its recognition failed.
  [[nodiscard]] std::vector<std::optional<std::string>> finish();

 private:
  void work();
  void recognise_queue(platform::OcrEngine& engine);
  void stop();

  std::vector<std::thread> workers_;
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::size_t, RgbaImage>> queue_;
  std::vector<std::optional<std::string>> results_;
  std::size_t alive_ = 0;  // workers started and not yet ended
  std::size_t busy_ = 0;   // workers recognising a page
  bool closing_ = false;
};

}  // namespace tavro::pdf_child
