// Long-term memory: lasting facts the user told the assistant, kept in the table
// `memories` with one vector each.
#pragma once

#include <cstdint>
#include <variant>

#include "core/db.hpp"
#include "core/errors.hpp"

namespace tavro {

class Store;

// The failure of memory extraction: the library's or the model's.
struct MemoryError {
  std::variant<LibraryError, RuntimeError> value;
};

// The number of stored memories.
[[nodiscard]] DbResult<std::uint64_t> count_memories(Store& store);

}  // namespace tavro
