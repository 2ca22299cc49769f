/*
 * Splits a document's blocks into chunks within a token budget. chunk_blocks walks the blocks
 * once, keeping pointers to the pending ones and a running estimate that counts each block's
 * tokens plus 1 for its separator. flush_chunk turns that list into one chunk and may seed the
 * next with a carried-over block. A block at or over the budget goes to append_oversized, which
 * cuts it with split_pieces and groups the pieces with pack_pieces. Ordinals come from the chunk
 * count at each append, so they run from 0 without gaps.
 */
#include "core/index/chunking.hpp"

#include <algorithm>
#include <limits>

#include "core/unicode.hpp"

namespace tavro {
namespace {

constexpr std::string_view HEADING_SEPARATOR = " > ";

std::string join_heading_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += HEADING_SEPARATOR;
    out += path[i];
  }
  return out;
}

// Clamps counts to 32 bits instead of letting them wrap.
std::uint32_t saturate(std::uint64_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Line numbers are not compared, so blocks of one page and origin share a chunk whatever lines
// they span.
bool same_origin(const Locator& a, const Locator& b) {
  return a.page == b.page && a.ocr == b.ocr && a.vision == b.vision;
}

bool can_carry_over(const Block& block) {
  return block.kind == BlockKind::Paragraph || block.kind == BlockKind::ListItem;
}

// Appends the pieces of `piece` (already trimmed, not empty), cutting one that is
// longer than `max_chars` characters into runs of exactly that many.
void append_runs(std::string_view piece, std::size_t max_chars,
                 std::vector<std::string_view>& out) {
  // Example with max_chars 3: "abcdefg" gives "abc", "def", "g". The pos < size test keeps a piece
  // of exactly max_chars characters from leaving an empty run behind, so "abcdef" gives "abc",
  // "def".
  std::size_t start = 0;
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < piece.size()) {
    (void)next_code_point(piece, pos);
    if (++chars == max_chars && pos < piece.size()) {
      out.push_back(piece.substr(start, pos - start));
      start = pos;
      chars = 0;
    }
  }
  out.push_back(piece.substr(start));
}

void append_piece(std::string_view raw, std::size_t max_chars, std::vector<std::string_view>& out) {
  const std::string_view piece = trim_white_space(raw);
  if (!piece.empty()) append_runs(piece, max_chars, out);
}

std::string join_pieces(std::span<const std::string_view> pieces) {
  // One extra byte per piece covers the separating spaces.
  std::size_t size = pieces.size();
  for (const auto piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto piece : pieces) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// Packs the pieces of one oversized block into chunk texts: a group is emitted when
// the next piece would take it past the budget, and the next group starts with the
// group's last pieces that fit within the overlap.
std::vector<std::string> pack_pieces(std::span<const std::string_view> pieces,
                                     const ChunkOptions& options, std::uint32_t budget) {
  std::vector<std::string> texts;
  std::vector<std::string_view> group;
  std::vector<std::uint32_t> estimates;  // of the group's pieces
  std::uint64_t total = 0;
  for (const auto piece : pieces) {
    const std::uint32_t m = estimate_tokens(piece);
    // As in chunk_blocks, each piece costs its estimate plus 1. Example with budget 10, overlap 4
    // and pieces estimated 3, 3, 3, 2: the third piece brings total to 12, so pieces 1–2 are
    // emitted. Piece 2 (3 + 1 = 4) fits the overlap and stays, so total restarts at 4 + 4 = 8. The
    // fourth piece brings it to 11, emitting pieces 2–3 and keeping piece 3. The end emits pieces
    // 3–4.
    total += std::uint64_t{m} + 1;
    // A piece that is over budget on its own is still taken when the group is empty, so no piece
    // is dropped.
    if (total > budget && !group.empty()) {
      texts.push_back(join_pieces(group));
      std::size_t keep = 0;
      std::uint64_t kept = 0;
      while (keep < group.size()) {
        const std::uint64_t next = kept + estimates[group.size() - 1 - keep] + 1;
        if (next > options.overlap_tokens) break;
        kept = next;
        ++keep;
      }
      group.erase(group.begin(), group.end() - static_cast<std::ptrdiff_t>(keep));
      estimates.erase(estimates.begin(), estimates.end() - static_cast<std::ptrdiff_t>(keep));
      total = kept + m + 1;
    }
    group.push_back(piece);
    estimates.push_back(m);
  }
  if (!group.empty()) texts.push_back(join_pieces(group));
  return texts;
}

void append_oversized(std::vector<Chunk>& chunks, const Block& block, const ChunkOptions& options,
                      std::uint32_t budget) {
  // At 3 characters per token, a run of 3 × budget characters estimates to about the budget.
  const auto pieces = split_pieces(block.text, std::size_t{3} * budget);
  const std::string heading_path = join_heading_path(block.heading_path);
  for (auto& text : pack_pieces(pieces, options, budget)) {
    Chunk chunk;
    chunk.token_count = estimate_tokens(text);
    chunk.text = std::move(text);
    chunk.heading_path = heading_path;
    chunk.locator = block.locator;
    chunk.ordinal = saturate(chunks.size());
    chunks.push_back(std::move(chunk));
  }
}

}  // namespace

std::uint32_t estimate_tokens(std::string_view text) {
  std::uint64_t chars = 0;
  for (const char byte : text) {
    chars += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
  }
  // Rounds up: 4 characters give (4 + 2) / 3 = 2, and a two-byte "å" counts as one character.
  return saturate((chars + 2) / 3);
}

std::vector<std::string_view> split_pieces(std::string_view text, std::size_t max_chars) {
  // With a limit of 0 the run counter would never match and no run would be cut; 1 is the least
  // limit that cuts.
  max_chars = std::max<std::size_t>(max_chars, 1);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    if (c != '.' && c != '!' && c != '?' && c != '\n') continue;
    bool ends = pos == text.size();
    if (!ends) {
      std::size_t peek = pos;
      // peek is a copy, so the look-ahead does not consume the white space; that space begins the
      // next piece and is trimmed off there. Example: "Hi. Yes!No." gives "Hi." and "Yes!No.".
      ends = is_white_space(next_code_point(text, peek));
    }
    if (ends) {
      append_piece(text.substr(start, pos - start), max_chars, pieces);
      start = pos;
    }
  }
  append_piece(text.substr(start), max_chars, pieces);
  return pieces;
}

void flush_chunk(std::vector<Chunk>& chunks, std::vector<const Block*>& pending,
                 std::uint64_t& pending_tokens, const Block* carry_over) {
  if (!pending.empty()) {
    const Block& first = *pending.front();
    std::size_t size = pending.size();
    for (const Block* block : pending) size += block->text.size();
    Chunk chunk;
    chunk.text.reserve(size);
    for (const Block* block : pending) {
      if (block != pending.front()) chunk.text += '\n';
      chunk.text += block->text;
    }
    chunk.token_count = estimate_tokens(chunk.text);
    chunk.heading_path = join_heading_path(first.heading_path);
    chunk.locator = first.locator;
    // line_end comes from the last block, so the chunk's locator spans all its blocks.
    chunk.locator.line_end = pending.back()->locator.line_end;
    chunk.ordinal = saturate(chunks.size());
    chunks.push_back(std::move(chunk));
  }
  pending.clear();
  pending_tokens = 0;
  if (carry_over != nullptr) {
    pending.push_back(carry_over);
    // The carried block is counted like any other block: its estimate plus 1.
    pending_tokens = std::uint64_t{estimate_tokens(carry_over->text)} + 1;
  }
}

std::vector<Chunk> chunk_blocks(std::span<const Block> blocks, const ChunkOptions& options) {
  const std::uint32_t budget = std::max<std::uint32_t>(options.chunk_tokens, 1);
  std::vector<Chunk> chunks;
  std::vector<const Block*> pending;
  std::uint64_t pending_tokens = 0;
  for (const Block& block : blocks) {
    const std::uint32_t t = estimate_tokens(block.text);
    if (!pending.empty() && !same_origin(block.locator, pending.front()->locator)) {
      flush_chunk(chunks, pending, pending_tokens);
    }
    if (block.kind.is_heading() && pending_tokens >= options.min_tokens_before_heading) {
      flush_chunk(chunks, pending, pending_tokens);
    }
    // A block whose estimate equals the budget takes the oversized path, even though it would fit
    // alone.
    if (t < budget) {
      if (pending_tokens + t + 1 > budget) {
        const Block* carry = nullptr;
        // Carrying over needs two or more pending blocks, so the next chunk never starts by
        // repeating the whole of the one just made.
        if (pending.size() >= 2 && can_carry_over(*pending.back()) &&
            estimate_tokens(pending.back()->text) <= options.overlap_tokens) {
          carry = pending.back();
        }
        flush_chunk(chunks, pending, pending_tokens, carry);
      }
      pending_tokens += std::uint64_t{t} + 1;
      pending.push_back(&block);
      continue;
    }
    // Headings waiting for this block make no chunk of their own: its chunks carry its
    // heading path, which already holds them.
    if (std::ranges::all_of(pending, [](const Block* b) { return b->kind.is_heading(); })) {
      pending.clear();
      pending_tokens = 0;
    }
    // Any other pending blocks are emitted first, so they come before the oversized block's own
    // chunks in document order.
    flush_chunk(chunks, pending, pending_tokens);
    append_oversized(chunks, block, options, budget);
  }
  flush_chunk(chunks, pending, pending_tokens);
  return chunks;
}

std::vector<std::string> embedding_inputs(std::span<const Chunk> chunks, std::string_view title) {
  std::vector<std::string> inputs;
  inputs.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    std::string input;
    // Four extra bytes: three for the separator and one for the line feed.
    input.reserve(title.size() + chunk.heading_path.size() + chunk.text.size() + 4);
    input += title;
    if (!chunk.heading_path.empty()) {
      input += HEADING_SEPARATOR;
      input += chunk.heading_path;
    }
    input += '\n';
    input += chunk.text;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

}  // namespace tavro
