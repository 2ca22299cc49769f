/*
 * Holds pending paths in a vector ordered by first change, with a map from each path to its slot,
 * so touch finds a path without scanning. take_settled first checks whether anything has settled
 * and returns untouched if not. Otherwise it splits the entries into settled and waiting ones and
 * rebuilds the map.
 */
#include "platform/watch/debouncer.hpp"

#include <algorithm>
#include <utility>

namespace tavro::platform::watch {

void Debouncer::touch(const std::string& path, TimePoint now) {
  // A new path's slot is the vector's size before the push, which is exactly where the push puts
  // it.
  const auto [it, inserted] = index_.try_emplace(path, entries_.size());
  if (inserted) {
    entries_.push_back({path, now});
  } else {
    // A path touched again keeps its slot and only its time moves, so the order stays by first
    // change.
    entries_[it->second].last_change = now;
  }
}

std::vector<std::string> Debouncer::take_settled(TimePoint now) {
  std::vector<std::string> settled;
  const bool any = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return now - entry.last_change >= debounce_;
  });
  if (!any) return settled;  // the common tick: nothing moves
  std::vector<Entry> waiting;
  for (Entry& entry : entries_) {
    if (now - entry.last_change >= debounce_) {
      settled.push_back(std::move(entry.path));
    } else {
      waiting.push_back(std::move(entry));
    }
  }
  entries_ = std::move(waiting);
  // Removing settled entries shifts the slots. For example, with a debounce of 50 ms, a at t0 and
  // b at t0+40 ms, a tick at t0+60 ms takes a and moves b from slot 1 to 0.
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].path, i);
  return settled;
}

}  // namespace tavro::platform::watch
