#include "core/extract/pdf_child/page_recognizer.hpp"

#include <algorithm>

namespace tavro::pdf_child {
namespace {

// Rendering a page takes a fraction of recognising it, so a page or two ready for the
// next free worker keeps them all busy; more would only hold 22 MB bitmaps waiting.
constexpr std::size_t QUEUED_PAGES = 2;

}  // namespace

PageRecognizer::PageRecognizer(std::size_t threads, std::size_t slots) : results_(slots) {
  const std::size_t wanted = std::min(std::max<std::size_t>(threads, 1), slots);
  if (wanted == 0) return;
  platform::quiet_ocr_diagnostics();
  workers_.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    {
      std::lock_guard lock(mutex_);
      ++alive_;
    }
    try {
      workers_.emplace_back([this] { work(); });
    } catch (...) {
      // Fewer workers (or none, and the pages keep their own text).
      std::lock_guard lock(mutex_);
      --alive_;
      break;
    }
  }
}

PageRecognizer::~PageRecognizer() { stop(); }

void PageRecognizer::submit(std::size_t slot, RgbaImage image) {
  if (slot >= results_.size()) return;
  std::unique_lock lock(mutex_);
  // A worker that is idle or still making its engine takes a page as soon as it can;
  // beyond those, two pages may wait.
  changed_.wait(lock, [&] { return alive_ == 0 || queue_.size() < alive_ - busy_ + QUEUED_PAGES; });
  if (alive_ == 0) return;
  queue_.emplace_back(slot, std::move(image));
  changed_.notify_all();
}

std::vector<std::optional<std::string>> PageRecognizer::finish() {
  stop();
  return std::move(results_);
}

void PageRecognizer::stop() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void PageRecognizer::work() {
  // Nothing escapes the thread: a worker without an engine simply ends.
  try {
    auto engine = platform::create_ocr_engine();
    if (engine) recognise_queue(*engine);
  } catch (...) {
  }
  {
    std::lock_guard lock(mutex_);
    --alive_;
  }
  changed_.notify_all();
}

void PageRecognizer::recognise_queue(platform::OcrEngine& engine) {
  for (;;) {
    std::pair<std::size_t, RgbaImage> item;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    changed_.notify_all();
    const RgbaImage& image = item.second;
    // A failed page keeps its own text.
    std::optional<std::string> text;
    try {
      auto recognised = engine.recognize(
          platform::OcrBitmap{image.width, image.height, image.stride, image.pixels});
      if (recognised) text = std::move(*recognised);
    } catch (...) {
      text.reset();
    }
    {
      std::lock_guard lock(mutex_);
      --busy_;
      results_[item.first] = std::move(text);
    }
    changed_.notify_all();
  }
}

}  // namespace tavro::pdf_child
