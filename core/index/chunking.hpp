// Chunking: a document's blocks become the passages that are stored, searched and
// cited one by one, each within a token budget, with a small overlap between
// neighbours. Also the token estimate that every budget of the system uses, and the
// text from which a chunk's vector is computed.
//
// Blocks are gathered into a pending chunk until the next would overflow the budget;
// a change of page, OCR or vision origin always starts a new chunk, and so does a
// heading once enough is pending. A short paragraph or list item that ends one chunk
// is repeated at the start of the next. A block too large for one chunk is cut into
// sentence pieces (and those into runs of 3 × budget characters), packed into chunks
// that overlap by their last sentences.
//
// Threads: pure functions over the caller's data. Nothing here fails on content.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/extract/document.hpp"

namespace tavro {

// All counts in estimated tokens.
struct ChunkOptions {
  std::uint32_t chunk_tokens = 800;    // the budget of one chunk; 0 is taken as 1
  std::uint32_t overlap_tokens = 120;  // the most repeated at the start of the next chunk
  std::uint32_t min_tokens_before_heading = 150;  // a heading starts a chunk only past this
};

// What indexing always uses.
inline constexpr ChunkOptions INDEX_CHUNK_OPTIONS{800, 120, 150};

struct Chunk {
  std::string text;
  std::string heading_path;       // the first block's heading trail joined with " > "
  Locator locator;                // the first block's, except line_end: the last block's
  std::uint32_t ordinal = 0;      // position in the document, from 0 without gaps
  std::uint32_t token_count = 0;  // estimate_tokens(text)

  bool operator==(const Chunk&) const = default;
};

// The characters of `text` (bytes that are not UTF-8 continuation bytes) divided by 3,
// rounded up; 0 for the empty text. Saturates at the largest 32-bit value.
std::uint32_t estimate_tokens(std::string_view text);

// The blocks of one document, in order, as chunks.
std::vector<Chunk> chunk_blocks(std::span<const Block> blocks, const ChunkOptions& options);

// Makes one chunk of the pending blocks (if any) and appends it, then restarts the
// pending list: empty, or holding only `carry_over` with its estimate plus 1.
void flush_chunk(std::vector<Chunk>& chunks, std::vector<const Block*>& pending,
                 std::uint64_t& pending_tokens, const Block* carry_over = nullptr);

// The text each chunk's vector is computed from: "title > heading path\ntext", or
// "title\ntext" without a heading path. The stored chunk keeps its own text.
std::vector<std::string> embedding_inputs(std::span<const Chunk> chunks, std::string_view title);

// The sentence pieces of an oversized block's text: cut after ".", "!", "?" or a line
// feed that ends the text or is followed by white space; trimmed, empty ones dropped;
// pieces longer than `max_chars` characters cut into runs of exactly `max_chars`, at
// character boundaries. Exposed for tests.
std::vector<std::string_view> split_pieces(std::string_view text, std::size_t max_chars);

}  // namespace tavro
