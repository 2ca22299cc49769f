/*
 * Keeps and searches the memory rows. Each search loads one profile's rows with decoded vectors
 * through load_profile_memories and scores them in memory with ordered_dot_product, skipping
 * vectors whose length differs from the query. Recall multiplies similarity by a recency that
 * falls linearly with time since last use. Storing either merges into a close match or inserts and
 * then trims every profile's rows to MEMORY_CAP. The statements run one at a time without a
 * transaction, so a failure midway keeps the earlier changes.
 */
#include "core/store/memory.hpp"

#include <algorithm>

#include "core/vectors.hpp"

namespace tavro {
namespace {

// The memory of `memories` most similar to `query`; a later one wins only with a
// strictly higher similarity, so a tie keeps the lowest id.
std::optional<MemoryMatch> most_similar(const std::vector<Memory>& memories,
                                        std::span<const float> query) {
  // Stays empty when `memories` is empty or no vector has the query's length.
  std::optional<MemoryMatch> best;
  for (const auto& memory : memories) {
    if (memory.vector.size() != query.size()) continue;
    const float similarity = ordered_dot_product(query, memory.vector);
    if (!best || similarity > best->similarity)
      best = MemoryMatch{memory.text, memory.id, similarity};
  }
  return best;
}

}  // namespace

DbResult<std::uint64_t> count_memories(Store& store) {
  // COUNT(*) is never negative, so the cast keeps its value.
  const auto count = TAVRO_TRY(store.db().query_int64("SELECT COUNT(*) FROM memories"));
  return static_cast<std::uint64_t>(count);
}

LibraryResult<std::vector<MemoryListItem>> list_memories(Store& store) {
  auto stmt = TAVRO_TRY(
      store.db().prepare("SELECT id, text, created_ms, last_used_ms, use_count FROM memories "
                         "ORDER BY last_used_ms DESC, id DESC"));
  std::vector<MemoryListItem> items;
  while (TAVRO_TRY(stmt.step())) {
    items.push_back({stmt.column_int64(0), stmt.column_text(1), stmt.column_int64(2),
                     stmt.column_int64(3), stmt.column_int64(4)});
  }
  return items;
}

LibraryResult<void> delete_all_memories(Store& store) {
  TAVRO_TRY(store.db().execute("DELETE FROM memories"));
  return {};
}

LibraryResult<void> delete_memory(Store& store, std::int64_t id) {
  TAVRO_TRY(store.db().execute("DELETE FROM memories WHERE id = ?1", id));
  return {};
}

LibraryResult<std::vector<Memory>> load_profile_memories(Store& store, std::int64_t profile_id) {
  auto stmt = TAVRO_TRY(store.db().prepare(
      "SELECT id, text, vector, created_ms, last_used_ms, use_count FROM memories "
      "WHERE profile_id = ?1 ORDER BY id"));
  stmt.bind_all(profile_id);
  std::vector<Memory> memories;
  while (TAVRO_TRY(stmt.step())) {
    // The blob view is decoded at once, because it stays valid only until the next step.
    memories.push_back({stmt.column_int64(0), stmt.column_text(1),
                        blob_to_vector(stmt.column_blob_view(2)), stmt.column_int64(3),
                        stmt.column_int64(4), stmt.column_int64(5)});
  }
  return memories;
}

LibraryResult<void> expire_memories(Store& store, std::int64_t now_ms) {
  // The cutoff uses <=, so a memory last used exactly MEMORY_EXPIRY_MS before now_ms is deleted.
  TAVRO_TRY(store.db().execute("DELETE FROM memories WHERE last_used_ms <= ?1",
                               now_ms - MEMORY_EXPIRY_MS));
  return {};
}

LibraryResult<void> touch_memories(Store& store, std::span<const std::int64_t> ids,
                                   std::int64_t now_ms) {
  auto stmt = TAVRO_TRY(store.db().prepare(
      "UPDATE memories SET last_used_ms = ?1, use_count = use_count + 1 WHERE id = ?2"));
  // One prepared statement serves every id. It is reset before each rebind because run leaves it
  // done. With no ids, nothing runs and the result is success.
  for (const auto id : ids) {
    stmt.reset();
    stmt.bind_all(now_ms, id);
    TAVRO_TRY(stmt.run());
  }
  return {};
}

double memory_recency(std::int64_t last_used_ms, std::int64_t now_ms) {
  // An age of half MEMORY_FADE_MS gives 0.5; any age at or beyond it gives 0. A last use later
  // than now_ms counts as age 0, giving 1.
  const auto age = std::max<std::int64_t>(now_ms - last_used_ms, 0);
  return std::clamp(1.0 - static_cast<double>(age) / static_cast<double>(MEMORY_FADE_MS), 0.0, 1.0);
}

LibraryResult<std::vector<RecalledMemory>> recall_memories(Store& store,
                                                           std::span<const float> query,
                                                           std::int64_t profile_id,
                                                           std::int64_t now_ms) {
  const auto memories = TAVRO_TRY(load_profile_memories(store, profile_id));
  struct Scored {
    RecalledMemory memory;
    float score;
  };
  std::vector<Scored> kept;
  for (const auto& memory : memories) {
    if (memory.vector.size() != query.size()) continue;
    const float similarity = ordered_dot_product(query, memory.vector);
    const double recency = memory_recency(memory.last_used_ms, now_ms);
    // For example, similarity 0.5 and recency 0.5 give a score of 0.25. A recency of exactly
    // RECALL_MIN_RECENCY is dropped, while a similarity of exactly RECALL_MIN_SIMILARITY is kept.
    if (similarity < RECALL_MIN_SIMILARITY || recency <= double{RECALL_MIN_RECENCY}) continue;
    const auto recency32 = static_cast<float>(recency);
    kept.push_back({{memory.text, memory.id, similarity, recency32}, similarity * recency32});
  }
  // The rows arrive in id order, and stable_sort keeps that order among equal scores.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<RecalledMemory> recalled;
  for (auto& scored : kept) {
    if (recalled.size() == RECALL_LIMIT) break;
    recalled.push_back(std::move(scored.memory));
  }
  return recalled;
}

LibraryResult<std::optional<MemoryMatch>> find_memory_to_forget(Store& store,
                                                                std::span<const float> query,
                                                                std::int64_t profile_id) {
  const auto memories = TAVRO_TRY(load_profile_memories(store, profile_id));
  auto best = most_similar(memories, query);
  // A best match below the threshold means nothing to forget, even though some memory was closest.
  if (!best || best->similarity < FORGET_MIN_SIMILARITY) return std::nullopt;
  return best;
}

LibraryResult<void> store_memory(Store& store, std::string_view text, std::int64_t profile_id,
                                 std::span<const float> vector, std::int64_t now_ms) {
  const auto memories = TAVRO_TRY(load_profile_memories(store, profile_id));
  // The blob is encoded once and written by whichever branch runs.
  const auto blob = vector_to_blob(vector);
  // Texts go in as std::string: an empty view without data would be bound as NULL.
  if (const auto best = most_similar(memories, vector);
      best && best->similarity >= MERGE_MIN_SIMILARITY) {
    // A merge overwrites text and vector, raises use_count and sets last_used_ms, but leaves
    // created_ms and profile_id as they were.
    TAVRO_TRY(
        store.db().execute("UPDATE memories SET text = ?1, vector = ?2, last_used_ms = ?3, "
                           "use_count = use_count + 1 WHERE id = ?4",
                           std::string(text), std::span<const std::byte>(blob), now_ms, best->id));
    return {};
  }
  TAVRO_TRY(store.db().execute(
      "INSERT INTO memories(text, profile_id, vector, created_ms, last_used_ms, use_count) "
      "VALUES (?1, ?2, ?3, ?4, ?4, 0)",
      std::string(text), profile_id, std::span<const std::byte>(blob), now_ms));
  // The count covers every profile, so the cap is shared across profiles. With 502 rows, the 2
  // with the oldest last_used_ms are deleted, the lower id first on equal times.
  const auto count = static_cast<std::int64_t>(TAVRO_TRY(count_memories(store)));
  if (count > MEMORY_CAP) {
    TAVRO_TRY(
        store.db().execute("DELETE FROM memories WHERE id IN "
                           "(SELECT id FROM memories ORDER BY last_used_ms, id LIMIT ?1)",
                           count - MEMORY_CAP));
  }
  return {};
}

}  // namespace tavro
