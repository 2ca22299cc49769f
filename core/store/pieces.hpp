// Bulk writes in pieces: a change of thousands of rows (the scan's vanished documents,
// a root change, clearing the index) written as many short write transactions rather
// than one long one, so that no other writer waits for the library's write lock longer
// than a piece takes.
//
// Each piece must leave the library whole on its own: a reader between two pieces, or
// a process ended between them, sees some rows changed and the rest as they were,
// never a row half-written. The size of a piece follows its time: it grows while pieces
// are quick and shrinks when one was slow, so that each holds the lock for about
// PIECE_TARGET whatever a row costs (a document with a hundred chunks deletes slower than
// one with one). Between pieces the lock is let go for a moment, long enough for a
// writer polling in its busy handler (every millisecond, core/store/db.hpp) to take it.
//
// Threads: the caller's, with its own Database; must not be called inside a transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/errors.hpp"
#include "core/result.hpp"
#include "core/store/db.hpp"
#include "core/store/store.hpp"

namespace tavro {

// What a piece aims to hold the write lock for.
inline constexpr std::chrono::milliseconds PIECE_TARGET{40};

// The size of the next piece, in rows, from the time of the pieces before it.
class PieceSize {
 public:
  explicit PieceSize(std::int64_t first = 64) : rows_(first) {}
  std::int64_t rows() const { return rows_; }
  // Learns from a piece of rows() rows that held the lock for `took`.
  void took(std::chrono::steady_clock::duration took);

 private:
  std::int64_t rows_;
};

// One piece: writes at most `limit` rows inside the transaction the caller opened, and
// says whether rows are left for another piece.
using Piece = std::function<LibraryResult<bool>(std::int64_t limit)>;

// Runs `piece` in write transactions of its own until it says nothing is left. A failed
// piece is rolled back and its error returned; the pieces before it stay written.
[[nodiscard]] LibraryResult<void> write_in_pieces(Database& db, const Piece& piece,
                                                  PieceSize size = PieceSize{});

}  // namespace tavro
