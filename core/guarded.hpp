// Guarded<T>: a value behind its own mutex, held only for the short read or write of
// that value. The Service keeps each of its locked members in one of these, so the
// lock and the data it guards cannot drift apart. Never hold one Guarded's lock while
// taking another's (with() runs its function under the lock: keep it short).
#pragma once

#include <mutex>
#include <utility>

namespace tavro {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the value.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Moves the value out and leaves a default-constructed one.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs `f(value)` under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tavro
