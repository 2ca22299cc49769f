// Reading the reply of POST /v1/embeddings: {"data":[{"index":n,"embedding":[…]},…]}
// (docs/formats/model-server.md).
//
// The reader is a strict one-pass scanner over the bytes: a DOM of 16 × 1024 numbers
// costs as much as storing the chunks. It counts the items as it meets them and stops
// at the first one past the batch, so a reply of many small items cannot make it hold
// more than the batch's vectors.
//
// Threads: a pure function, callable from any thread; the vectors belong to the caller.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime/client.hpp"

namespace tavro {

// The vectors sorted by "index" (stable; indexes not checked otherwise), or Protocol:
// the reader's description with its line and column for malformed JSON, a missing
// member or a value of the wrong type; "väntade {n} vektorer, fick {m}" for too few
// items; "väntade {n} vektorer, fick minst {n+1} (rad {l}, kolumn {c})" at the first
// item past `expected_count`, with the position where that item begins.
[[nodiscard]] std::expected<std::vector<Vector>, RuntimeError> parse_embeddings_reply(
    std::string_view body, std::size_t expected_count);

}  // namespace tavro
