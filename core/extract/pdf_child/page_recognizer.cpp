#include "core/extract/pdf_child/page_recognizer.hpp"

#include <sched.h>

namespace tavro::pdf_child {
namespace {

// Rendering a page takes a fraction of recognising it, so a page or two ready for the
// next free worker keeps them all busy; more would only hold 22 MB bitmaps waiting.
constexpr std::size_t QUEUED_PAGES = 2;

}  // namespace

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

PageRecognizer::PageRecognizer(std::size_t threads, std::size_t slots)
    : wanted_(std::min(std::max<std::size_t>(threads, 1), slots)), results_(slots) {
  if (wanted_ == 0) {
    started_ = true;
    return;
  }
  starter_ = std::thread([this] { start_workers(); });
}

PageRecognizer::~PageRecognizer() { stop(); }

void PageRecognizer::start_workers() {
  std::vector<platform::OcrEngine> engines;
  try {
    while (engines.size() < wanted_) {
      auto engine = platform::create_ocr_engine();
      if (!engine) break;
      engines.push_back(std::move(*engine));
    }
    engines_ = std::move(engines);
    workers_.reserve(engines_.size());
    for (auto& engine : engines_) workers_.emplace_back([this, &engine] { work(engine); });
  } catch (...) {
    // Fewer workers (or none, and the pages keep their own text).
  }
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    running_ = workers_.size();
  }
  changed_.notify_all();
}

void PageRecognizer::submit(std::size_t slot, RgbaImage image) {
  if (slot >= results_.size()) return;
  std::unique_lock lock(mutex_);
  // While the engines are made, as many pages as there will be workers may wait.
  changed_.wait(lock, [&] {
    return started_ ? running_ == 0 || queue_.size() < QUEUED_PAGES : queue_.size() < wanted_;
  });
  if (started_ && running_ == 0) return;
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
  if (starter_.joinable()) starter_.join();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void PageRecognizer::work(platform::OcrEngine& engine) {
  for (;;) {
    std::pair<std::size_t, RgbaImage> item;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();
    const RgbaImage& image = item.second;
    // A failed page keeps its own text; nothing escapes the thread.
    std::optional<std::string> text;
    try {
      auto recognised = engine.recognize(
          platform::OcrBitmap{image.width, image.height, image.stride, image.pixels});
      if (recognised) text = std::move(*recognised);
    } catch (...) {
      text.reset();
    }
    std::lock_guard lock(mutex_);
    results_[item.first] = std::move(text);
  }
}

}  // namespace tavro::pdf_child
