/*
 * Counts the rows of `memories` and returns the signed count as unsigned.
 */
#include "core/memory.hpp"

#include "core/store.hpp"

namespace tavro {

DbResult<std::uint64_t> count_memories(Store& store) {
  const auto count = TAVRO_TRY(store.db().query_int64("SELECT COUNT(*) FROM memories"));
  return static_cast<std::uint64_t>(count);
}

}  // namespace tavro
