// A compound-file (OLE2) writer for tests: storages and streams laid out in version 3
// (512-byte sectors) or 4 (4096), streams under 4096 bytes in the mini stream, the DIFAT
// chained past 109 FAT sectors, each storage's children in a balanced tree ordered the
// way the format orders names. Switches damage the result in the ways the reader must
// refuse.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace tavro::testing {

struct CompoundEntry {
  std::string path;  // absolute, e.g. "/WordDocument" or "/ObjectPool/_1"; ASCII
  Bytes data;        // ignored for a storage
  bool storage = false;
};

struct CompoundOptions {
  int version = 3;
  // The first big stream's last sector points back to its first: a FAT cycle.
  bool fat_cycle = false;
  // The first big stream's chain continues at a sector past the end of the file.
  bool sector_past_end = false;
  // The first entry below the root names itself as its left sibling.
  bool directory_cycle = false;
  // Keep only this many bytes of the file (0 keeps all).
  std::size_t cut_to = 0;
};

[[nodiscard]] Bytes write_compound_file(const std::vector<CompoundEntry>& entries,
                                        const CompoundOptions& options = {});

}  // namespace tavro::testing
