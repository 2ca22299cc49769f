/*
 * Keeps the process-wide refusal code that start_thread reads, which RefusedThreadStarts sets and
 * clears, and sorts start errors into shortages by category and number.
 */
#include "platform/process/start_thread.hpp"

#include <atomic>
#include <cerrno>

namespace tavro::platform {
namespace {

std::atomic<int> refused_code{0};

}  // namespace

int detail::refused_thread_start() noexcept { return refused_code.load(std::memory_order_relaxed); }

bool is_start_shortage(const std::error_code& error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return false;
  }
  switch (error.value()) {
    case EAGAIN:
    case ENOMEM:
    case EMFILE:
    case ENFILE: return true;
    default: return false;
  }
}

// The destructor stores 0 whatever came before, so with nested instances the refusal ends when the
// inner one is destroyed.
RefusedThreadStarts::RefusedThreadStarts(int code) { refused_code.store(code); }

RefusedThreadStarts::~RefusedThreadStarts() { refused_code.store(0); }

}  // namespace tavro::platform
