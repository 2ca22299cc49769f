// Long-term memory: lasting facts the user told the assistant, kept in the table
// `memories` with one vector each (docs/formats/library-schema.md). This module owns the
// rows: listing, counting, deleting, expiry, the recall before an answer and the
// similarity searches of forgetting and merging. The chat commands and the extraction
// by the model build on it (core/answer/memory_commands.hpp,
// core/answer/memory_extraction.hpp).
//
// Time is always the caller's "now" in milliseconds since 1970, so ages are tested with
// any clock. Similarity is ordered_dot_product (core/vectors.hpp) between vectors of the
// same length; a memory whose vector has another length is never compared.
//
// Threads: the caller's Store on the caller's thread; no function takes a transaction,
// each statement is atomic on its own. Results belong to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/store/db.hpp"
#include "core/store/store.hpp"

namespace tavro {

// The failure of memory extraction: the library's or the model's.
struct MemoryError {
  std::variant<LibraryError, RuntimeError> value;
};

// A memory's strength falls from 1 to 0 over this many ms without use.
inline constexpr std::int64_t MEMORY_FADE_MS = 2'592'000'000;
// A memory unused for this long (just under 28.5 days) is deleted by expire_memories.
inline constexpr std::int64_t MEMORY_EXPIRY_MS = 2'462'399'998;
inline constexpr float RECALL_MIN_SIMILARITY = 0.37f;
inline constexpr float RECALL_MIN_RECENCY = 0.05f;
inline constexpr std::size_t RECALL_LIMIT = 3;
inline constexpr float FORGET_MIN_SIMILARITY = 0.3f;
inline constexpr float MERGE_MIN_SIMILARITY = 0.88f;
inline constexpr std::int64_t MEMORY_CAP = 500;

struct Memory {
  std::int64_t id = 0;
  std::string text;
  std::vector<float> vector;
  std::int64_t created_ms = 0;
  std::int64_t last_used_ms = 0;
  std::int64_t use_count = 0;
};

struct MemoryListItem {
  std::int64_t id = 0;
  std::string text;
  std::int64_t created_ms = 0;
  std::int64_t last_used_ms = 0;
  std::int64_t use_count = 0;
};

struct RecalledMemory {
  std::string text;
  std::int64_t id = 0;
  float similarity = 0;
  float recency = 0;
};

// The stored memory most similar to a vector.
struct MemoryMatch {
  std::string text;
  std::int64_t id = 0;
  float similarity = 0;
};

// The number of stored memories.
[[nodiscard]] DbResult<std::uint64_t> count_memories(Store& store);

// Every memory of every profile, most recently used first, then by id descending.
[[nodiscard]] LibraryResult<std::vector<MemoryListItem>> list_memories(Store& store);
[[nodiscard]] LibraryResult<void> delete_all_memories(Store& store);
// Not an error when no row has that id.
[[nodiscard]] LibraryResult<void> delete_memory(Store& store, std::int64_t id);
// The memories of one embedding profile by id ascending, vectors decoded.
[[nodiscard]] LibraryResult<std::vector<Memory>> load_profile_memories(Store& store,
                                                                       std::int64_t profile_id);

// Deletes every memory last used at or before now - MEMORY_EXPIRY_MS.
[[nodiscard]] LibraryResult<void> expire_memories(Store& store, std::int64_t now_ms);
// Marks each id used now (last_used_ms, use_count + 1) in turn; the first failure stops
// the loop and is returned, rows updated before it stay updated.
[[nodiscard]] LibraryResult<void> touch_memories(Store& store, std::span<const std::int64_t> ids,
                                                 std::int64_t now_ms);

// 1 - age / MEMORY_FADE_MS clamped to 0..1, a future last use counting as age 0.
[[nodiscard]] double memory_recency(std::int64_t last_used_ms, std::int64_t now_ms);

// At most RECALL_LIMIT memories of the profile with similarity of at least
// RECALL_MIN_SIMILARITY and recency above RECALL_MIN_RECENCY, by similarity x recency
// highest first, equal scores in id order. Touches nothing: the caller touches the ids
// it uses.
[[nodiscard]] LibraryResult<std::vector<RecalledMemory>> recall_memories(
    Store& store, std::span<const float> query, std::int64_t profile_id, std::int64_t now_ms);

// The memory of the profile most similar to `query` with similarity of at least
// FORGET_MIN_SIMILARITY, the lowest id on a tie; none when nothing qualifies.
[[nodiscard]] LibraryResult<std::optional<MemoryMatch>> find_memory_to_forget(
    Store& store, std::span<const float> query, std::int64_t profile_id);

// Stores one learned memory: merged into the profile's most similar memory when that
// reaches MERGE_MIN_SIMILARITY (text and vector replaced, touched, created_ms kept),
// else inserted, after which the least recently used memories of all profiles beyond
// MEMORY_CAP are deleted (ties by the lower id).
[[nodiscard]] LibraryResult<void> store_memory(Store& store, std::string_view text,
                                               std::int64_t profile_id,
                                               std::span<const float> vector, std::int64_t now_ms);

}  // namespace tavro
