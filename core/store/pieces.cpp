#include "core/store/pieces.hpp"

#include <algorithm>
#include <thread>

namespace tavro {
namespace {

// A bound on a piece however quick the ones before it were: the cost of a row can jump
// (a full-text merge, a cold page), and the next piece should not be far past the target.
constexpr std::int64_t MOST_ROWS = 4096;

// The pause between two pieces: a writer polling every millisecond needs a few to wake
// and take the lock on a loaded machine; a quarter of the piece's time beside it keeps
// the bulk change from taking more than its share.
std::chrono::steady_clock::duration pause_after(std::chrono::steady_clock::duration took) {
  return std::clamp<std::chrono::steady_clock::duration>(took / 4, std::chrono::milliseconds(3),
                                                         std::chrono::milliseconds(20));
}

}  // namespace

void PieceSize::took(std::chrono::steady_clock::duration took) {
  if (took < PIECE_TARGET / 2) {
    rows_ = std::min(rows_ * 2, MOST_ROWS);
  } else if (took > PIECE_TARGET * 2) {
    // Straight to the size that would have met the target, not merely halved: one slow
    // piece (rows with many chunks) is not followed by several.
    const auto ratio = static_cast<double>(PIECE_TARGET.count()) /
                       std::chrono::duration<double, std::milli>(took).count();
    rows_ =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(rows_) * ratio));
  }
}

LibraryResult<void> write_in_pieces(Database& db, const Piece& piece, PieceSize size) {
  for (;;) {
    auto transaction = TAVRO_TRY(Transaction::begin(db));
    // Timed from the lock taken: a wait for another writer is not the piece's cost.
    const auto start = std::chrono::steady_clock::now();
    const bool more = TAVRO_TRY(piece(size.rows()));
    TAVRO_TRY(transaction.commit());
    if (!more) return {};
    const auto took = std::chrono::steady_clock::now() - start;
    size.took(took);
    std::this_thread::sleep_for(pause_after(took));
  }
}

}  // namespace tavro
