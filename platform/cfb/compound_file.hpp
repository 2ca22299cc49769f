// Our own reader of compound files (OLE2 structured storage, the container of Word,
// PowerPoint and Excel 97-2003 files): a small file system of named storages and
// streams inside one file held in memory.
//
// Everything is validated when the file is opened, with every offset in 64 bits: the
// header (signature, byte order, version 3 with 512-byte sectors or 4 with 4096, 64-byte
// mini sectors, the 4096-byte mini-stream cutoff), the DIFAT with its chain, every FAT,
// mini-FAT and directory chain (in range, free of cycles), the directory tree (a root
// entry of type 5, child and sibling ids in range, walked without cycles) and every
// stream against its chain (no stream longer than its chain or reaching past the end of
// the file; version 3 ignores the high 32 bits of a size). A file that passes can then
// be read without any further failure of structure; nothing loops or reads out of
// bounds on a hostile file.
//
// Names compare case-insensitively, as the format prescribes (ASCII and Latin-1 letters
// here, which covers every name the readers ask for).
//
// Threads: an opened file is immutable and may be read from any thread; a stream is for
// one thread. Ownership: `open` copies nothing: the bytes must outlive the CompoundFile
// and every stream opened from it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

// The reader's own failure: what was wrong and where, in Swedish, since the callers show
// it inside their own texts ("kunde inte läsa /1Table: /1Table är en lagringsmapp, inte
// en dataström").
struct CfbError {
  std::string message;
  bool operator==(const CfbError&) const = default;
};

template <class T>
using CfbResult = std::expected<T, CfbError>;

// A stream opened for sequential reading: the byte ranges of its sectors, in order.
class CfbStream {
 public:
  // The stream's length in bytes.
  std::uint64_t size() const { return size_; }
  // Copies up to `out.size()` further bytes into `out` and returns how many; 0 at the
  // end. Cannot fail once open validated the file; the result type keeps the contract.
  [[nodiscard]] CfbResult<std::size_t> read(std::span<std::uint8_t> out);

 private:
  friend class CompoundFile;
  struct Piece {
    const std::uint8_t* data;
    std::uint32_t length;
  };
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
  std::size_t piece_ = 0;     // next piece to read from
  std::uint32_t offset_ = 0;  // within that piece
};

class CompoundFile {
 public:
  // Opens and validates the compound file in `bytes`; any inconsistency is an error
  // naming what was wrong.
  // Also refused, beyond cycles: a sector that two chains share, and a directory entry
  // in the tree whose name length is odd or over 64 bytes.
  [[nodiscard]] static CfbResult<CompoundFile> open(std::span<const std::uint8_t> bytes);

  // True when an entry (storage or stream) exists at the absolute path, for example
  // "/WordDocument" or "/ObjectPool/_1234"; "/" is the root storage.
  [[nodiscard]] bool exists(std::string_view path) const;

  // Opens the stream at `path` for reading; an error when no entry is there or the entry
  // is a storage.
  [[nodiscard]] CfbResult<CfbStream> open_stream(std::string_view path) const;

  int version() const { return version_; }

 private:
  struct Entry {
    std::u16string name;
    std::uint8_t type = 0;  // 0 unused, 1 storage, 2 stream, 5 root
    std::uint32_t left = 0, right = 0, child = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
    bool reachable = false;
    bool bad_name = false;                // a name length that is odd or over 64 bytes
    std::vector<std::uint32_t> children;  // a storage's entries, found by the tree walk
    std::vector<std::uint32_t> sectors;   // a stream's sectors (mini sectors when small)
  };

  CompoundFile() = default;
  CfbResult<void> load();
  CfbResult<void> load_fat();
  CfbResult<void> load_directory();
  CfbResult<void> load_mini_fat();
  CfbResult<void> check_tree();
  CfbResult<void> check_streams();
  // The whole chain from `start`; fails on a sector out of range or one that an earlier
  // walk (this one included) already met, so all walks together stay within the file.
  CfbResult<std::vector<std::uint32_t>> chain(std::uint32_t start, bool mini,
                                              std::string_view what);
  bool sector_holds(std::uint32_t sector, std::uint64_t length) const;
  // True when the first `size` bytes along `sectors` all lie within the file.
  bool chain_in_file(const std::vector<std::uint32_t>& sectors, std::uint64_t size) const;
  // The entry id at `path`, or NO_ENTRY.
  std::uint32_t find(std::string_view path) const;

  std::span<const std::uint8_t> bytes_;
  int version_ = 3;
  std::uint32_t sector_size_ = 512;
  std::uint64_t sector_count_ = 0;  // sectors the file holds at least one byte of
  std::uint32_t first_dir_ = 0, first_mini_fat_ = 0, mini_fat_count_ = 0;
  std::uint32_t first_difat_ = 0, difat_count_ = 0, fat_count_ = 0;
  std::vector<std::uint32_t> fat_, mini_fat_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> root_chain_;  // the mini stream's big sectors
  // Per sector and mini sector: whether a chain walk met it already. A sector belongs to
  // one chain at most, which also bounds all walks together by the file's size.
  std::vector<bool> claimed_, mini_claimed_;
};

}  // namespace tavro::platform
