// The status report: the installation's health, the library's statistics, the disk space
// the system's own files take, conversation and memory counts, the model servers and the
// measured answer speed, gathered in one pass for the status view. Its JSON form, member
// for member, is docs/formats/status-report.md.
//
// Threads: any worker; never the GTK main thread (it counts rows and walks folders). It
// opens its own Store, lets the state snapshot and the models status open theirs, takes
// the `program_dir` lock only to copy the folder, and reads the Engine's published
// status, so it never waits for a model server to start. The report belongs to the
// caller; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime/engine.hpp"
#include "core/store/store.hpp"

namespace tavro {

namespace platform {
class Folders;
}

class Service;

struct HealthItem {
  std::string level = {};  // "ok", "info", "warn" or "error"
  std::string text = {};   // Swedish, shown unchanged
  bool operator==(const HealthItem&) const = default;
};

struct DocumentErrorItem {
  std::string path = {};
  std::string message = {};
};

using NamedCounts = std::vector<std::pair<std::string, std::int64_t>>;

struct DocumentSummary {
  std::int64_t total = 0;
  NamedCounts by_status = {};
  NamedCounts by_type = {};  // count descending, then key in byte order
  std::int64_t chunks = 0;
  std::int64_t vectors = 0;
  std::vector<DocumentErrorItem> errors = {};  // at most MAX_REPORTED_ERRORS
  std::optional<std::int64_t> last_scan = {};  // seconds since 1970
  std::string watch_state = {};
};

struct DiskItem {
  std::string key = {};
  std::string label = {};
  std::uint64_t bytes = 0;
  std::string path = {};
};

struct DiskUsage {
  std::vector<DiskItem> items = {};  // four, five with the program folder known
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // 0 when unknown
};

struct ConversationSummary {
  std::int64_t conversations = 0;
  std::int64_t questions = 0;
  std::uint64_t memories = 0;
  std::optional<std::int64_t> memory_oldest_ms = {};
  std::optional<std::int64_t> memory_last_used_ms = {};
  std::int64_t turn_vectors = 0;
};

struct AnswerSample {
  std::int64_t created_ms = 0;
  double tokens_per_sec = 0;
  std::int64_t first_token_ms = 0;
  std::int64_t completion_tokens = 0;
};

struct PerformanceSummary {
  std::int64_t samples = 0;
  std::optional<double> median_tokens_per_sec = {};
  std::optional<std::int64_t> median_first_token_ms = {};
  std::vector<AnswerSample> recent = {};  // newest first, at most MAX_RECENT_SAMPLES
};

struct StatusReport {
  std::int64_t generated_ms = 0;
  std::string version = {};
  std::optional<std::string> root = {};
  std::vector<HealthItem> health = {};  // never empty
  DocumentSummary documents = {};
  DiskUsage disk = {};
  ConversationSummary conversations = {};
  EngineStatus engine = {};
  PerformanceSummary performance = {};
};

inline constexpr std::size_t MAX_REPORTED_ERRORS = 20;
inline constexpr std::size_t MAX_RECENT_SAMPLES = 20;
inline constexpr std::string_view NO_EXTENSION_KEY = "(utan filändelse)";

// What the report takes from the machine; tests fix both.
struct StatusSeams {
  std::function<std::int64_t()> now_ms = {};     // empty: the system clock
  std::optional<std::uint64_t> free_bytes = {};  // replaces the models status's free space
  // The running program's file name, counted in the program folder; empty: the name
  // of /proc/self/exe.
  std::optional<std::string> program_name = {};
  platform::Folders* folders = nullptr;  // the disk items' listings; null: the system's
};

// The report, or the first failure of opening the library, the snapshot, the models
// status or a query; only the last-scan query is forgiving (null on failure). What the
// disk items cannot examine counts 0 bytes, but this process running short of its
// descriptors or memory while it measures them fails the report with
// LibraryError::Shortage: an item that lost what it could not see would read as its size.
[[nodiscard]] ServiceResult<StatusReport> build_status_report(const Service& service,
                                                              const StatusSeams& seams = {});

// The report as the page's JSON object, members in the documented order; non-finite
// doubles as null, text that is not UTF-8 replaced.
[[nodiscard]] std::string status_report_json(const StatusReport& report);

// The type key of a document's relative path: the lower-cased text after the last
// ".", or NO_EXTENSION_KEY when there is no "." or the key is longer than 6 bytes or
// holds a path separator. "notes." gives the empty key.
[[nodiscard]] std::string document_type_key(std::string_view rel_path);

// The median as the report takes it: the value at index n/2 of the sorted values (the
// upper middle for an even count), none for no values.
[[nodiscard]] std::optional<double> upper_median(std::vector<double> values);

// "SELECT COUNT(*) FROM embeddings".
[[nodiscard]] DbResult<std::int64_t> count_vectors(Store& store);
// The latest `last_scan` of the sources, none when no source was ever scanned.
[[nodiscard]] DbResult<std::optional<std::int64_t>> last_scan_time(Store& store);

}  // namespace tavro
