// What the user sees of the root while it is away or back, read as the page reads it:
// the state snapshot (get_state), the status report (get_status) and the document list's
// rows. Tests of a root that cannot be read check that every view says the same.
//
// Threads: the test's thread; each call opens its own connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/service.hpp"

namespace tavro::testing {

// The status report's health item of a root that cannot be reached.
inline constexpr std::string_view ROOT_AWAY_TEXT =
    "Dokumentmappen går inte att nå just nu (frånkopplad disk eller flyttad mapp).";

struct RootViews {
  bool root_available = false;  // the state snapshot's
  std::string watch_state;      // the state snapshot's
  std::string watch_message;
  bool health_away = false;  // the status report holds ROOT_AWAY_TEXT
  std::string status_watch_state;
};

// The state snapshot and the status report, taken in that order (free disk space not
// looked at, so no disk line comes between).
[[nodiscard]] RootViews read_root_views(const Service& service);

// The number of listed documents by "status availability" ("indexed unavailable").
[[nodiscard]] std::map<std::string, std::int64_t> documents_by_status(const Service& service);

// The documents a full-text search for `word` finds: what an answer may cite.
[[nodiscard]] std::vector<std::string> found_by(const Service& service, const std::string& word);

// Waits (testing::WAIT_LIMIT) for the documents to read `expected` with no rescan asked
// for, checking all along, for a root that was away, that no view says the root reads
// while a document says it does not; gives how long that took from the call, for the
// test to print. Fails the test when the wait gives up.
std::chrono::milliseconds wait_back_by_itself(const Service& service,
                                              const std::map<std::string, std::int64_t>& expected,
                                              bool root_was_away);

}  // namespace tavro::testing
