/*
 * Reads each view as the page's requests would. read_root_views builds the state snapshot and then
 * the status report. documents_by_status and found_by open the library's store each time.
 * wait_back_by_itself polls those views until the document list matches. Every .value() throws
 * when a build or query fails, which ends the test as failed.
 */
#include "tests/support/root_views.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/index/documents.hpp"
#include "core/search/search.hpp"
#include "core/service/embedding.hpp"
#include "core/status/state_snapshot.hpp"
#include "core/status/status.hpp"
#include "tests/support/library.hpp"
#include "tests/support/wait.hpp"

namespace tavro::testing {

RootViews read_root_views(const Service& service) {
  RootViews seen;
  const StateSnapshot state = build_state_snapshot(service).value();
  seen.root_available = state.root_available;
  seen.watch_state = state.watch_state;
  seen.watch_message = state.watch_message;
  const StatusReport report = build_status_report(service, {.free_bytes = 0}).value();
  // The root counts as away only when a health item's text equals ROOT_AWAY_TEXT exactly.
  seen.health_away = std::ranges::any_of(
      report.health, [](const HealthItem& item) { return item.text == ROOT_AWAY_TEXT; });
  seen.status_watch_state = report.documents.watch_state;
  return seen;
}

std::map<std::string, std::int64_t> documents_by_status(const Service& service) {
  Store store = open_or_fail(service);
  std::map<std::string, std::int64_t> counts;
  // Held here: a loop over `.value()` of the temporary would read freed rows.
  const auto rows = list_document_rows(store).value();
  // Keys join status and availability with one space: three indexed, available documents give
  // {"indexed available": 3}.
  for (const auto& row : rows) ++counts[row.status + " " + row.availability];
  return counts;
}

std::vector<std::string> found_by(const Service& service, const std::string& word) {
  Store store = open_or_fail(service);
  const auto embedder = get_embedding_client(service.engine).value();
  SearchOptions options;
  // With vectors turned off, only the full-text side of search_chunks picks the hits.
  options.use_vectors = false;
  std::vector<std::string> found;
  // Held here: a loop over `.value()` of the temporary would read freed hits.
  const auto hits = search_chunks(store, nullptr, embedder, word, options).value();
  for (const auto& hit : hits) found.push_back(hit.rel_path);
  return found;
}

std::chrono::milliseconds wait_back_by_itself(const Service& service,
                                              const std::map<std::string, std::int64_t>& expected,
                                              bool root_was_away) {
  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds took{0};
  EXPECT_TRUE(wait_until(
      [&] {
        // Checked only for a root that was away. A root that says it reads while the list does not
        // yet match is reported just below.
        const bool said_readable = root_was_away && read_root_views(service).root_available;
        const bool back = documents_by_status(service) == expected;
        EXPECT_TRUE(back || !said_readable) << "the root said readable too soon";
        // Updated on every poll, so after a success it holds the time up to the poll that saw the
        // documents back.
        took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return back;
      },
      "every document available again"));
  return took;
}

}  // namespace tavro::testing
