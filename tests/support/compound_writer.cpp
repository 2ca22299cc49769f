/*
 * Builds a compound file in memory in several steps. Entry paths are first turned into a directory
 * tree, and each storage's children are sorted and balanced into a sibling tree. Sectors are then
 * planned in a fixed order: big streams, mini stream, mini FAT and directory, followed by FAT and
 * DIFAT sectors sized to cover all of these and themselves. The damage switches are applied to the
 * finished plan. Only then are header, DIFAT, FAT, stream data, mini FAT and directory written,
 * with sector id k at byte (k+1)*ss, after the header's slot.
 */
#include "tests/support/compound_writer.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace tavro::testing {
namespace {

// FAT values: chain end, unused slot, and marks for sectors holding the FAT or DIFAT; NONE shares
// FREE's value and marks an absent directory link.
constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFE;
constexpr std::uint32_t FREE = 0xFFFFFFFF;
constexpr std::uint32_t FAT_SECTOR = 0xFFFFFFFD;
constexpr std::uint32_t DIFAT_SECTOR = 0xFFFFFFFC;
constexpr std::uint32_t NONE = 0xFFFFFFFF;

// Little-endian: the low byte goes first, and only the low 16 bits of v are kept.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rounds up, e.g. ceil_div(100, 64) = 2; a of 0 gives 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// left, right and child are indices into the node vector. start is a sector id for big streams and
// the root, and a mini-sector id for small streams.
struct Node {
  std::string name;
  int type = 2;  // 1 storage, 2 stream, 5 root
  const Bytes* data = nullptr;
  std::vector<std::uint32_t> children;
  std::uint32_t left = NONE, right = NONE, child = NONE;
  std::uint32_t start = END_OF_CHAIN;
  std::uint64_t size = 0;
};

// The format's order: shorter names first, then by upper-case characters.
bool name_less(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = static_cast<char>(std::toupper(static_cast<unsigned char>(a[i])));
    const char y = static_cast<char>(std::toupper(static_cast<unsigned char>(b[i])));
    if (x != y) return x < y;
  }
  return false;
}

// Makes the middle of sorted[from, to) the subtree root and builds its left and right subtrees
// from the two halves; returns NONE for an empty range. Example with [a,b,c,d]: mid 2 makes c the
// root, b (with left a) its left and d its right.
std::uint32_t balance(std::vector<Node>& nodes, const std::vector<std::uint32_t>& sorted,
                      std::size_t from, std::size_t to) {
  if (from >= to) return NONE;
  const std::size_t mid = (from + to) / 2;
  Node& node = nodes[sorted[mid]];
  node.left = balance(nodes, sorted, from, mid);
  nodes[sorted[mid]].right = balance(nodes, sorted, mid + 1, to);
  return sorted[mid];
}

}  // namespace

Bytes write_compound_file(const std::vector<CompoundEntry>& entries,
                          const CompoundOptions& options) {
  // ss is the sector size, and per_fat is the number of 4-byte FAT entries per sector: 128 for
  // 512, 1024 for 4096.
  const std::uint32_t ss = options.version == 4 ? 4096 : 512;
  const std::uint32_t per_fat = ss / 4;

  // The directory: the root, then every storage and stream in the order met.
  std::vector<Node> nodes(1);
  nodes[0].name = "Root Entry";
  nodes[0].type = 5;
  // Maps each path prefix to its node index, with "" as the root, so prefixes shared by several
  // entries get one node.
  std::map<std::string, std::uint32_t> ids{{"", 0}};
  for (const auto& entry : entries) {
    std::string parent;
    std::size_t pos = 1;
    // pos starts at 1 to skip the leading slash. For "/ObjectPool/_1", "/ObjectPool" becomes a
    // storage, then "_1" becomes a stream unless the entry is marked a storage. A path already
    // seen keeps its first node.
    while (pos <= entry.path.size()) {
      const std::size_t slash = std::min(entry.path.find('/', pos), entry.path.size());
      const std::string path = entry.path.substr(0, slash);
      const bool last = slash == entry.path.size();
      if (!ids.contains(path)) {
        Node node;
        node.name = entry.path.substr(pos, slash - pos);
        node.type = last && !entry.storage ? 2 : 1;
        if (node.type == 2) node.data = &entry.data;
        ids[path] = static_cast<std::uint32_t>(nodes.size());
        // nodes.size() is the new node's id, taken before push_back adds it.
        nodes[ids[parent]].children.push_back(static_cast<std::uint32_t>(nodes.size()));
        nodes.push_back(node);
      }
      parent = path;
      pos = slash + 1;
    }
  }
  // The sort order is the format's name order; child becomes the root of the balanced sibling
  // tree, or NONE for a node without children.
  for (auto& node : nodes) {
    auto sorted = node.children;
    std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
      return name_less(nodes[a].name, nodes[b].name);
    });
    node.child = balance(nodes, sorted, 0, sorted.size());
  }

  // Sector plan: big streams, mini stream, mini FAT, directory, FAT, DIFAT.
  std::vector<std::uint32_t> fat;
  // Appends count FAT entries, each pointing at the next and the last at END_OF_CHAIN, so every
  // chain is contiguous. With fat of size 3 and count 2 it adds 3→4 and 4→END and returns 3. A
  // count of 0 returns END_OF_CHAIN.
  auto allocate = [&](std::uint64_t count) {
    const auto first = static_cast<std::uint32_t>(fat.size());
    for (std::uint64_t k = 0; k < count; ++k) {
      fat.push_back(k + 1 < count ? static_cast<std::uint32_t>(fat.size() + 1) : END_OF_CHAIN);
    }
    return count ? first : END_OF_CHAIN;
  };
  Bytes mini_stream;
  std::vector<std::uint32_t> mini_fat;
  std::vector<std::uint32_t> big_streams;
  for (std::uint32_t id = 1; id < nodes.size(); ++id) {
    Node& node = nodes[id];
    if (node.type != 2) continue;
    node.size = node.data->size();
    // An empty stream keeps start END_OF_CHAIN and takes no sector.
    if (node.size == 0) continue;
    // Streams under 4096 bytes go to the mini stream in 64-byte mini sectors chained like allocate
    // does. The data is padded to a multiple of 64, so a 100-byte stream uses two mini sectors and
    // 128 bytes.
    if (node.size < 4096) {
      const std::uint64_t count = ceil_div(node.size, 64);
      node.start = static_cast<std::uint32_t>(mini_fat.size());
      for (std::uint64_t k = 0; k < count; ++k) {
        mini_fat.push_back(k + 1 < count ? static_cast<std::uint32_t>(mini_fat.size() + 1)
                                         : END_OF_CHAIN);
      }
      mini_stream.insert(mini_stream.end(), node.data->begin(), node.data->end());
      mini_stream.resize(ceil_div(mini_stream.size(), 64) * 64, 0);
    } else {
      node.start = allocate(ceil_div(node.size, ss));
      big_streams.push_back(id);
    }
  }
  // The root's start and size describe the mini stream itself.
  nodes[0].size = mini_stream.size();
  nodes[0].start = allocate(ceil_div(mini_stream.size(), ss));
  // Four bytes per mini-FAT entry: 200 mini sectors need 800 bytes, i.e. two 512-byte sectors.
  const std::uint32_t first_mini_fat = allocate(ceil_div(mini_fat.size() * 4, ss));
  const std::uint64_t mini_fat_sectors = ceil_div(mini_fat.size() * 4, ss);
  // 128 bytes per directory entry: four per 512-byte sector, 32 per 4096-byte sector.
  const std::uint64_t dir_sectors = ceil_div(nodes.size() * 128, ss);
  const std::uint32_t first_dir = allocate(dir_sectors);

  std::uint64_t fat_sectors = 0, difat_sectors = 0;
  // Searches for the fewest FAT sectors that can hold entries for every sector, themselves and the
  // DIFAT included. The header lists 109 FAT sectors, and each DIFAT sector lists per_fat-1 more.
  // Example: 300 planned sectors at 128 per FAT sector stop at 3, since 303 <= 384.
  while (true) {
    difat_sectors = fat_sectors > 109 ? ceil_div(fat_sectors - 109, per_fat - 1) : 0;
    if ((fat.size() + fat_sectors + difat_sectors) <= fat_sectors * per_fat) break;
    ++fat_sectors;
  }
  std::vector<std::uint32_t> fat_ids, difat_ids;
  for (std::uint64_t k = 0; k < fat_sectors; ++k) {
    fat_ids.push_back(static_cast<std::uint32_t>(fat.size()));
    fat.push_back(FAT_SECTOR);
  }
  for (std::uint64_t k = 0; k < difat_sectors; ++k) {
    difat_ids.push_back(static_cast<std::uint32_t>(fat.size()));
    fat.push_back(DIFAT_SECTOR);
  }
  // used counts the file's sectors; the FAT is then padded with FREE to whole sectors.
  const std::uint64_t used = fat.size();
  fat.resize(fat_sectors * per_fat, FREE);

  // For a one-sector stream both switches set the same slot, and sector_past_end wins. It points
  // at the last FAT index, which lies past the written sectors whenever the FAT has padding slots.
  if (!big_streams.empty()) {
    const Node& first = nodes[big_streams.front()];
    const std::uint64_t count = ceil_div(first.size, ss);
    if (options.fat_cycle) fat[first.start + count - 1] = first.start;
    if (options.sector_past_end) fat[first.start] = static_cast<std::uint32_t>(fat.size() - 1);
  }
  // Gives the root's top child itself as left sibling.
  if (options.directory_cycle && nodes[0].child != NONE) {
    nodes[nodes[0].child].left = nodes[0].child;
  }

  // The bytes.
  Bytes out((used + 1) * ss, 0);
  if (out.size() < ss) throw std::logic_error("compound file without a header");
  // The header takes the first ss bytes, so for version 4 the rest of that 4096-byte block stays
  // zero.
  auto sector = [&](std::uint64_t id) { return (id + 1) * ss; };
  const std::uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(out.data(), signature, 8);
  put16(out, 24, 0x3E);
  put16(out, 26, options.version == 4 ? 4 : 3);
  put16(out, 28, 0xFFFE);
  put16(out, 30, options.version == 4 ? 12 : 9);
  put16(out, 32, 6);
  // Only version 4 writes a directory sector count here; version 3 writes 0.
  put32(out, 40, options.version == 4 ? static_cast<std::uint32_t>(dir_sectors) : 0);
  put32(out, 44, static_cast<std::uint32_t>(fat_sectors));
  put32(out, 48, first_dir);
  put32(out, 56, 4096);
  put32(out, 60, mini_fat.empty() ? END_OF_CHAIN : first_mini_fat);
  put32(out, 64, static_cast<std::uint32_t>(mini_fat_sectors));
  put32(out, 68, difat_ids.empty() ? END_OF_CHAIN : difat_ids.front());
  put32(out, 72, static_cast<std::uint32_t>(difat_ids.size()));
  // The header holds the first 109 FAT sector ids; the slots beyond them are FREE.
  for (std::uint32_t k = 0; k < 109; ++k)
    put32(out, 76 + 4 * k, k < fat_ids.size() ? fat_ids[k] : FREE);
  // DIFAT sector d lists FAT ids from index 109+d*(per_fat-1), so with 512-byte sectors the second
  // starts at 236. Its last slot links to the next DIFAT sector or END_OF_CHAIN.
  for (std::size_t d = 0; d < difat_ids.size(); ++d) {
    const std::uint64_t base = sector(difat_ids[d]);
    for (std::uint32_t k = 0; k + 1 < per_fat; ++k) {
      const std::size_t index = 109 + d * (per_fat - 1) + k;
      put32(out, base + 4 * k, index < fat_ids.size() ? fat_ids[index] : FREE);
    }
    put32(out, base + 4 * (per_fat - 1),
          d + 1 < difat_ids.size() ? difat_ids[d + 1] : END_OF_CHAIN);
  }
  // FAT sector k holds fat[k*per_fat, (k+1)*per_fat).
  for (std::size_t k = 0; k < fat_ids.size(); ++k) {
    for (std::uint32_t i = 0; i < per_fat; ++i)
      put32(out, sector(fat_ids[k]) + 4 * i, fat[k * per_fat + i]);
  }
  // One copy is enough because allocate gave the stream consecutive sectors; the rest of the last
  // sector stays zero.
  for (const std::uint32_t id : big_streams) {
    const Node& node = nodes[id];
    std::memcpy(out.data() + sector(node.start), node.data->data(), node.data->size());
  }
  if (!mini_stream.empty())
    std::memcpy(out.data() + sector(nodes[0].start), mini_stream.data(), mini_stream.size());
  // With no mini streams mini_fat_sectors is 0 and nothing is written.
  for (std::uint64_t k = 0; k < mini_fat_sectors * per_fat; ++k) {
    put32(out, sector(first_mini_fat) + 4 * k, k < mini_fat.size() ? mini_fat[k] : FREE);
  }
  // Pads the directory to whole sectors; unused entries get NONE for all three links, and their
  // other fields stay zero.
  for (std::size_t id = 0; id < ceil_div(nodes.size() * 128, ss) * ss / 128; ++id) {
    const std::size_t at = sector(first_dir) + 128 * id;
    if (id >= nodes.size()) {
      put32(out, at + 68, NONE);
      put32(out, at + 72, NONE);
      put32(out, at + 76, NONE);
      continue;
    }
    const Node& node = nodes[id];
    // Each ASCII byte is widened to a 16-bit unit. The length counts bytes plus the terminator, so
    // "Root Entry" gives 22.
    if (node.name.size() > 31) throw std::invalid_argument("compound-file name too long");
    for (std::size_t c = 0; c < node.name.size(); ++c)
      put16(out, at + 2 * c, static_cast<unsigned char>(node.name[c]));
    put16(out, at + 64, static_cast<std::uint32_t>(2 * (node.name.size() + 1)));
    out[at + 66] = static_cast<std::uint8_t>(node.type);
    out[at + 67] = 1;  // black
    put32(out, at + 68, node.left);
    put32(out, at + 72, node.right);
    put32(out, at + 76, node.child);
    // Storages get start 0, while streams and the root give their first sector or mini sector.
    put32(out, at + 116, node.type == 1 ? 0 : node.start);
    put64(out, at + 120, node.size);
  }
  // A cut_to of 0, or one at or beyond the file's size, keeps every byte.
  if (options.cut_to != 0 && options.cut_to < out.size()) out.resize(options.cut_to);
  return out;
}

}  // namespace tavro::testing
