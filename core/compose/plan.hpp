// The document plan: which documents a requested document is built from, under what
// file name and in which folder; the plan text shown for confirmation; edits that drop
// named documents; and how long a plan waits for its answer.
//
// Threads: the ask worker's, on its own Store. The `Service` keeps the one pending plan
// behind its lock; functions here never touch that slot. Results belong to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compose/intent.hpp"
#include "core/errors.hpp"
#include "core/search/search.hpp"
#include "core/store/store.hpp"

namespace tavro {

struct ComposeDocument {
  std::string rel_path;  // '/'-separated under the root folder
  std::string title;
  std::int64_t document_id = 0;

  bool operator==(const ComposeDocument&) const = default;
};

using PlanClock = std::chrono::steady_clock;

struct ComposePlan {
  ComposeIntent intent;
  std::vector<ComposeDocument> documents;  // in the order they are summarised
  bool truncated = false;                  // more than MAX_PLAN_DOCUMENTS were usable
  std::filesystem::path folder;
  std::string file_name;  // the sanitised stem, without extension
  PlanClock::time_point created;
};

inline constexpr std::size_t MAX_PLAN_DOCUMENTS = 60;
inline constexpr std::size_t MAX_TOPIC_DOCUMENTS = 8;
inline constexpr std::size_t LISTED_PLAN_DOCUMENTS = 12;
inline constexpr std::chrono::seconds PLAN_VALIDITY{900};

// True while at most PLAN_VALIDITY has passed from `created` to `now` (900 s exactly
// is still valid). `now` is passed in so a test can place it anywhere.
[[nodiscard]] bool plan_is_valid(const ComposePlan& plan, PlanClock::time_point now);

struct SelectedDocuments {
  std::vector<ComposeDocument> documents;
  bool truncated = false;
};

// The indexed, available documents by rel_path. With a topic: the documents of the
// topic search's hits in fused order, only hits with a full-text rank when there is
// one, at most 8. Without: the first 60, `truncated` when there were more. Database and
// retrieval failures are returned; no document is an empty list.
[[nodiscard]] std::expected<SelectedDocuments, LibraryError> select_compose_documents(
    Store& store, const std::shared_ptr<const VectorCache>& cache, const EmbeddingContext& embedder,
    const std::optional<std::string>& topic);

// The wanted file name, else "Sammanfattning " and the topic or "alla dokument",
// sanitised; no extension.
[[nodiscard]] std::string default_file_name(const ComposeIntent& intent);

// The plan text shown for confirmation; `file` is "{stem}.{extension}".
[[nodiscard]] std::string format_compose_plan(const ComposeIntent& intent,
                                              const std::vector<ComposeDocument>& documents,
                                              bool truncated, const std::filesystem::path& folder,
                                              std::string_view file);

// Removes the documents that the message names after "utan ", "ta bort ", "exkludera "
// or "inte med " (normalised), keeping the order of the rest; returns how many went.
// A message without such a keyword changes nothing.
std::size_t apply_plan_edit(std::string_view message, std::vector<ComposeDocument>& documents);

// False when `rest` (normalised) holds the document's normalised title or the
// normalised stem of its file name, either at least 3 bytes long.
[[nodiscard]] bool document_not_named(std::string_view rest, const ComposeDocument& document);

}  // namespace tavro
