// The stored turns of a conversation, as the recall of earlier turns reads and writes
// them: one `turn_vectors` row per answered question, holding the question, a digest of
// the exchange and the digest's embedding as a blob (docs/formats/library-schema.md:
// little-endian 32-bit floats). This module is the table's one owner; turning vectors
// into blobs and comparing them is the caller's.
//
// Rows are written once and never updated; they go with their conversation or message.
//
// Threads: the caller's Store on the caller's thread. Results belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.hpp"

namespace tavro {

// One stored turn as it is read back.
struct TurnRow {
  std::string question;
  std::string digest;
  std::vector<std::byte> vector;  // the blob as stored
  bool operator==(const TurnRow&) const = default;
};

// Inserts one row; a conversation, message or profile that does not exist fails with
// the database's error.
[[nodiscard]] LibraryResult<void> insert_turn_row(Store& store, std::int64_t conversation_id,
                                                  std::int64_t message_id,
                                                  std::string_view question,
                                                  std::string_view digest, std::int64_t profile_id,
                                                  std::span<const std::byte> vector);

// The rows of the conversation embedded with `profile_id`, oldest first.
[[nodiscard]] LibraryResult<std::vector<TurnRow>> turn_rows(Store& store,
                                                            std::int64_t conversation_id,
                                                            std::int64_t profile_id);

}  // namespace tavro
