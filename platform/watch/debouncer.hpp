// The watcher's debouncer: changed paths wait here until nothing has happened to them for
// the debounce time, then leave together as one batch. A path changed again before it
// settles starts its wait afresh, so a file written in many small pieces leaves once,
// after the last piece.
//
// Threads: the watcher's own thread only. Times come from the caller, so a test drives
// the debouncer with any clock it likes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavro::platform::watch {

class Debouncer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Debouncer(std::chrono::milliseconds debounce) : debounce_(debounce) {}

  // Records a change of `path` at `now`.
  void touch(const std::string& path, TimePoint now);

  // The paths unchanged since `now - debounce` (a zero debounce: every path), in the
  // order of their first change, taken out of the debouncer.
  std::vector<std::string> take_settled(TimePoint now);

  std::size_t pending() const { return entries_.size(); }

 private:
  struct Entry {
    std::string path;
    TimePoint last_change;
  };
  std::chrono::milliseconds debounce_;
  std::vector<Entry> entries_;                          // each pending path once, by first change
  std::unordered_map<std::string, std::size_t> index_;  // path -> its place in entries_
};

}  // namespace tavro::platform::watch
