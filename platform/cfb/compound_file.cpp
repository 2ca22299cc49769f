/*
 * Opens a compound file held in memory and checks all of it up front, so that later lookups and
 * reads need no checks of their own. Loading runs in a fixed order: the header, then the FAT
 * sectors listed in the header and DIFAT, the directory chain, the mini-FAT and the mini stream's
 * chain, the directory tree, and last every reachable stream's chain. Each sector may belong to
 * only one chain; the claimed_ and mini_claimed_ flags enforce this, so a loop or a shared sector
 * fails the open. open_stream turns a stream's stored sectors into pieces that point into the
 * borrowed bytes, and CfbStream::read copies from those pieces in order.
 */
#include "platform/cfb/compound_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/cfb/byte_cursor.hpp"

// Map: header; chains (FAT, DIFAT, mini-FAT, walks); directory and its tree; streams;
// lookup by path.

namespace tavro::platform {
namespace {

constexpr std::uint8_t SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::uint32_t MAX_REGULAR_SECTOR = 0xFFFFFFFA;
constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFE;
constexpr std::uint32_t FREE_SECTOR = 0xFFFFFFFF;
constexpr std::uint32_t NO_ENTRY = 0xFFFFFFFF;
constexpr std::uint32_t HEADER_DIFAT_ENTRIES = 109;
constexpr std::uint32_t MINI_SECTOR_SIZE = 64;
constexpr std::uint32_t MINI_STREAM_CUTOFF = 4096;
constexpr std::uint32_t ENTRY_SIZE = 128;
constexpr std::uint8_t TYPE_STORAGE = 1;
constexpr std::uint8_t TYPE_STREAM = 2;
constexpr std::uint8_t TYPE_ROOT = 5;

// Converts to the failed result of any CfbResult, so each loader can return it directly.
std::unexpected<CfbError> fail(std::string message) {
  return std::unexpected(CfbError{std::move(message)});
}

// Rounds up: 5000 bytes in 512-byte sectors give 9 with remainder 392, so 10. Every caller passes
// a nonzero sector size as b.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The simple upper case the format's name comparison needs for ASCII and Latin-1.
char16_t fold(char16_t c) {
  // Letters a to z, and Latin-1 0xE0 to 0xFE except 0xF7, drop by 0x20 to their capitals, so 0xE5
  // matches 0xC5; every other unit is left as it is.
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  return c;
}

bool same_name(std::u16string_view a, std::u16string_view b) {
  // Lengths are compared first, since folding maps one unit to exactly one unit.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

// A path component as UTF-16; nothing for bytes that are not UTF-8 of the BMP.
std::optional<std::u16string> to_utf16(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: below 0x80 gives one, 110xxxxx two, 1110xxxx three; a
    // continuation byte or a four-byte lead gives 0 and fails, since only BMP units are produced.
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 0;
    // A sequence cut off by the end of the text also fails.
    if (length == 0 || i + length > text.size()) return std::nullopt;
    std::uint32_t code = length == 1 ? b : length == 2 ? (b & 0x1F) : (b & 0x0F);
    // For "å", bytes C3 A5: length 2, code starts as 0x03, then (0x03 << 6) | 0x25 = 0xE5.
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (c & 0x3F);
    }
    out.push_back(static_cast<char16_t>(code));
    i += length;
  }
  return out;
}

}  // namespace

// ---- Streams ----

CfbResult<std::size_t> CfbStream::read(std::span<std::uint8_t> out) {
  // piece_ and offset_ persist between calls, so each read continues where the last one stopped. A
  // read returns fewer bytes than out.size() only when the pieces run out, and returns 0 once they
  // are all used.
  std::size_t copied = 0;
  while (copied < out.size() && piece_ < pieces_.size()) {
    const Piece& piece = pieces_[piece_];
    const std::size_t take = std::min<std::size_t>(out.size() - copied, piece.length - offset_);
    std::memcpy(out.data() + copied, piece.data + offset_, take);
    copied += take;
    // take never exceeds piece.length - offset_, so offset_ stays within the 32-bit piece length.
    offset_ += static_cast<std::uint32_t>(take);
    if (offset_ == piece.length) {
      ++piece_;
      offset_ = 0;
    }
  }
  return copied;
}

// ---- Header ----

CfbResult<CompoundFile> CompoundFile::open(std::span<const std::uint8_t> bytes) {
  CompoundFile file;
  // The file keeps only a span, so the bytes must outlive it and every stream opened from it.
  file.bytes_ = bytes;
  auto loaded = file.load();
  if (!loaded) return std::unexpected(loaded.error());
  return file;
}

CfbResult<void> CompoundFile::load() {
  const ByteCursor in(bytes_);
  // With at least 512 bytes, every header field read below lies within, up to the last header
  // DIFAT slot ending at offset 512, so the dereferences need no check.
  if (in.size() < 512)
    return fail(fmt::format("filen på {} byte är kortare än ett filhuvud", in.size()));
  if (std::memcmp(bytes_.data(), SIGNATURE, sizeof SIGNATURE) != 0) {
    return fail("signaturen för sammansatta filer saknas");
  }
  const std::uint16_t major = *in.u16_at(26);
  if (*in.u16_at(28) != 0xFFFE) return fail("byteordningsmärket är inte 0xFFFE");
  const std::uint16_t shift = *in.u16_at(30);
  // Version 3 uses 512-byte sectors and version 4 uses 4096-byte sectors; any other pairing fails.
  if (major == 3 && shift == 9) {
    sector_size_ = 512;
  } else if (major == 4 && shift == 12) {
    sector_size_ = 4096;
  } else {
    return fail(fmt::format("version {} med sektorskift {} är varken 3 med 9 eller 4 med 12", major,
                            shift));
  }
  version_ = major;
  if (*in.u16_at(32) != 6) return fail("minisektorerna är inte 64 byte");
  if (*in.u32_at(56) != MINI_STREAM_CUTOFF) return fail("gränsen för ministrömmen är inte 4096");
  fat_count_ = *in.u32_at(44);
  first_dir_ = *in.u32_at(48);
  first_mini_fat_ = *in.u32_at(60);
  mini_fat_count_ = *in.u32_at(64);
  first_difat_ = *in.u32_at(68);
  difat_count_ = *in.u32_at(72);

  const std::uint64_t size = bytes_.size();
  // The header takes the first sector, so sector n starts at (n + 1) * sector_size_. A 5000-byte
  // version 3 file has ceil(4488 / 512) = 9 sectors, the last of them partial; a file no bigger
  // than one sector has none.
  sector_count_ = size > sector_size_ ? ceil_div(size - sector_size_, sector_size_) : 0;
  // One flag per sector; every chain walk and the FAT and DIFAT loads mark the sectors they use
  // here.
  claimed_.assign(static_cast<std::size_t>(sector_count_), false);

  // The order matters: chains need the FAT, the mini-FAT load reads the root entry, the tree walk
  // sets the reachable flags, and the stream check needs both tables and their claim flags.
  if (auto r = load_fat(); !r) return r;
  if (auto r = load_directory(); !r) return r;
  if (auto r = load_mini_fat(); !r) return r;
  if (auto r = check_tree(); !r) return r;
  return check_streams();
}

bool CompoundFile::sector_holds(std::uint32_t sector, std::uint64_t length) const {
  if (sector >= sector_count_) return false;
  // Sector 2 of a version 3 file starts at 3 * 512 = 1536; a partial final sector can still hold a
  // short length.
  return ByteCursor(bytes_).holds((std::uint64_t{sector} + 1) * sector_size_, length);
}

// ---- Chains ----

bool CompoundFile::chain_in_file(const std::vector<std::uint32_t>& sectors,
                                 std::uint64_t size) const {
  std::uint64_t remaining = size;
  for (const std::uint32_t sector : sectors) {
    // Only the last sector may be partial, since each sector must hold min(remaining, sector size)
    // bytes. Sectors after the size is used up are checked with length 0, so they must still be
    // sector numbers within the file.
    const std::uint64_t length = std::min<std::uint64_t>(remaining, sector_size_);
    if (!sector_holds(sector, length)) return false;
    remaining -= length;
  }
  return true;
}

CfbResult<void> CompoundFile::load_fat() {
  // Every FAT sector is a sector of the file, so a larger count is a lie that would only
  // make us allocate.
  if (fat_count_ > sector_count_) {
    return fail(fmt::format("{} FAT-sektorer i en fil på {} sektorer", fat_count_, sector_count_));
  }
  const ByteCursor in(bytes_);
  std::vector<std::uint32_t> fat_sectors;
  fat_sectors.reserve(fat_count_);
  // Up to 109 FAT sector numbers sit in the header from offset 76; the rest come from the DIFAT
  // chain.
  for (std::uint32_t i = 0; i < HEADER_DIFAT_ENTRIES && fat_sectors.size() < fat_count_; ++i) {
    fat_sectors.push_back(*in.u32_at(76 + 4 * std::uint64_t{i}));
  }
  // The last 4-byte slot of each DIFAT sector names the next DIFAT sector, which leaves 127
  // entries per sector in version 3 and 1023 in version 4.
  const std::uint32_t per_difat = sector_size_ / 4 - 1;
  std::uint32_t difat = first_difat_;
  for (std::uint32_t n = 0; fat_sectors.size() < fat_count_; ++n) {
    // The DIFAT runs out, by its count or by a special sector value, before it lists every FAT
    // sector.
    if (n >= difat_count_ || difat >= MAX_REGULAR_SECTOR) {
      return fail(
          fmt::format("DIFAT listar {} av {} FAT-sektorer", fat_sectors.size(), fat_count_));
    }
    if (!sector_holds(difat, sector_size_)) {
      return fail(fmt::format("DIFAT-sektor {} ligger efter filens slut", difat));
    }
    // Claiming each DIFAT sector stops a chain that loops back on itself.
    if (claimed_[difat]) return fail(fmt::format("DIFAT-kedjan når sektor {} två gånger", difat));
    claimed_[difat] = true;
    const std::uint64_t base = (std::uint64_t{difat} + 1) * sector_size_;
    for (std::uint32_t k = 0; k < per_difat && fat_sectors.size() < fat_count_; ++k) {
      fat_sectors.push_back(*in.u32_at(base + 4 * std::uint64_t{k}));
    }
    difat = *in.u32_at(base + 4 * std::uint64_t{per_difat});
  }

  const std::uint32_t per_sector = sector_size_ / 4;
  // This size is bounded because fat_count_ was checked against sector_count_ above; each FAT
  // sector adds sector_size_ / 4 entries.
  fat_.reserve(std::size_t{fat_count_} * per_sector);
  for (const std::uint32_t sector : fat_sectors) {
    if (!sector_holds(sector, sector_size_)) {
      return fail(fmt::format("FAT-sektor {} ligger efter filens slut", sector));
    }
    if (claimed_[sector])
      return fail(fmt::format("FAT-sektor {} står två gånger i listan", sector));
    // FAT and DIFAT sectors stay claimed, so no later chain can run through them.
    claimed_[sector] = true;
    const std::uint64_t base = (std::uint64_t{sector} + 1) * sector_size_;
    for (std::uint32_t k = 0; k < per_sector; ++k) fat_.push_back(*in.u32_at(base + 4 * k));
  }
  return {};
}

CfbResult<std::vector<std::uint32_t>> CompoundFile::chain(std::uint32_t start, bool mini,
                                                          std::string_view what) {
  // Claims persist across calls, so a sector reached by a second chain fails, as does a loop. A
  // start of END_OF_CHAIN gives an empty list, and a mini walk made before load_mini_fat sizes
  // mini_claimed_ fails on its first step.
  const std::vector<std::uint32_t>& table = mini ? mini_fat_ : fat_;
  std::vector<bool>& claimed = mini ? mini_claimed_ : claimed_;
  std::vector<std::uint32_t> sectors;
  std::uint32_t sector = start;
  while (sector != END_OF_CHAIN) {
    // A sector number past the table or past the claim flags fails here.
    if (sector >= table.size() || sector >= claimed.size()) {
      return fail(
          fmt::format("{} når {}sektor {}, utanför tabellen", what, mini ? "mini" : "", sector));
    }
    if (claimed[sector]) {
      return fail(
          fmt::format("{} når {}sektor {} en andra gång (en slinga eller en sektor "
                      "som två kedjor delar)",
                      what, mini ? "mini" : "", sector));
    }
    claimed[sector] = true;
    sectors.push_back(sector);
    sector = table[sector];
  }
  return sectors;
}

CfbResult<void> CompoundFile::load_mini_fat() {
  // An empty mini-FAT chain is allowed and leaves mini_fat_ empty.
  auto sectors = chain(first_mini_fat_, false, "mini-FAT-kedjan");
  if (!sectors) return std::unexpected(sectors.error());
  const ByteCursor in(bytes_);
  const std::uint32_t per_sector = sector_size_ / 4;
  for (const std::uint32_t sector : *sectors) {
    if (!sector_holds(sector, sector_size_)) {
      return fail(fmt::format("mini-FAT-sektor {} ligger efter filens slut", sector));
    }
    const std::uint64_t base = (std::uint64_t{sector} + 1) * sector_size_;
    for (std::uint32_t k = 0; k < per_sector; ++k) mini_fat_.push_back(*in.u32_at(base + 4 * k));
  }

  // The mini stream is the root entry's stream in big sectors.
  Entry& root = entries_.front();
  // The root's big-sector chain is claimed like any other, so no stream can share its sectors; an
  // empty root leaves root_chain_ empty.
  if (root.size > 0) {
    auto root_sectors = chain(root.start, false, "ministrömmens kedja");
    if (!root_sectors) return std::unexpected(root_sectors.error());
    // Sectors past the root's size are kept in the chain and stay claimed.
    if (root_sectors->size() < ceil_div(root.size, sector_size_)) {
      return fail(fmt::format("ministrömmen på {} byte är längre än sin kedja", root.size));
    }
    if (!chain_in_file(*root_sectors, root.size)) {
      return fail("ministrömmen når förbi filens slut");
    }
    root_chain_ = std::move(*root_sectors);
  }
  // The number of usable mini sectors is the smaller of the table length and the root size in
  // 64-byte units; a root of 1000 bytes allows ceil(1000 / 64) = 16.
  const std::uint64_t mini_sectors =
      std::min<std::uint64_t>(mini_fat_.size(), ceil_div(root.size, MINI_SECTOR_SIZE));
  // These flags bound every mini chain walked in check_streams.
  mini_claimed_.assign(static_cast<std::size_t>(mini_sectors), false);
  return {};
}

// ---- Directory ----

CfbResult<void> CompoundFile::load_directory() {
  // The directory chain is claimed before the mini-FAT and the streams are walked, so neither can
  // reuse its sectors.
  auto sectors = chain(first_dir_, false, "katalogkedjan");
  if (!sectors) return std::unexpected(sectors.error());
  if (sectors->empty()) return fail("katalogen är tom");
  const ByteCursor in(bytes_);
  // Entries are 128 bytes: 4 per version 3 sector and 32 per version 4 sector. Every slot is read,
  // whether used or not.
  const std::uint32_t per_sector = sector_size_ / ENTRY_SIZE;
  entries_.reserve(sectors->size() * per_sector);
  for (const std::uint32_t sector : *sectors) {
    if (!sector_holds(sector, sector_size_)) {
      return fail(fmt::format("katalogsektor {} ligger efter filens slut", sector));
    }
    for (std::uint32_t k = 0; k < per_sector; ++k) {
      const std::uint64_t at = (std::uint64_t{sector} + 1) * sector_size_ + k * ENTRY_SIZE;
      Entry entry;
      entry.type = *in.u8_at(at + 66);
      // The length at offset 64 counts bytes, including the terminating unit.
      const std::uint16_t name_bytes = *in.u16_at(at + 64);
      // A bad length only matters for an entry the tree reaches (checked there).
      entry.bad_name = name_bytes > 64 || name_bytes % 2 != 0;
      // Keeps name_bytes / 2 - 1 units and drops the terminator, so a length of 10 gives 4
      // characters.
      for (std::uint32_t c = 0; !entry.bad_name && c + 1 < name_bytes / 2u; ++c) {
        entry.name.push_back(static_cast<char16_t>(*in.u16_at(at + 2 * c)));
      }
      entry.left = *in.u32_at(at + 68);
      entry.right = *in.u32_at(at + 72);
      entry.child = *in.u32_at(at + 76);
      entry.start = *in.u32_at(at + 116);
      entry.size = *in.u64_at(at + 120);
      // Version 3 sizes are 32-bit, so the high half is ignored.
      if (version_ == 3) entry.size &= 0xFFFFFFFFu;
      entries_.push_back(std::move(entry));
    }
  }
  if (entries_.front().type != TYPE_ROOT) return fail("katalogens första post är ingen rotpost");
  return {};
}

CfbResult<void> CompoundFile::check_tree() {
  // Iterative walk: each storage's children form a binary tree through the sibling ids.
  // Every entry may be met once; meeting one again is a cycle or a shared subtree.
  const std::size_t count = entries_.size();
  // The root starts as reachable, so a sibling or child link that leads back to entry 0 fails as a
  // second visit.
  entries_[0].reachable = true;
  std::vector<std::uint32_t> storages{0};
  while (!storages.empty()) {
    const std::uint32_t storage = storages.back();
    storages.pop_back();
    // Each storage's binary tree is flattened into its children list, in the order the stack pops;
    // the root's type is not checked again here.
    std::vector<std::uint32_t> pending{entries_[storage].child};
    while (!pending.empty()) {
      const std::uint32_t id = pending.back();
      pending.pop_back();
      if (id == NO_ENTRY) continue;
      if (id >= count) return fail(fmt::format("katalogpost {} ligger utanför katalogen", id));
      Entry& entry = entries_[id];
      // The reachable flag also lets check_streams skip entries outside the tree.
      if (entry.reachable) return fail(fmt::format("katalogträdet når post {} två gånger", id));
      if (entry.type != TYPE_STORAGE && entry.type != TYPE_STREAM) {
        return fail(
            fmt::format("katalogpost {} av typ {} ligger i en lagringsmapp", id, entry.type));
      }
      if (entry.bad_name) {
        return fail(fmt::format("katalogpost {} har en namnlängd som är udda eller över 64", id));
      }
      entry.reachable = true;
      entries_[storage].children.push_back(id);
      pending.push_back(entry.left);
      pending.push_back(entry.right);
      // Storages are pushed and their own trees walked after this storage's tree is finished.
      if (entry.type == TYPE_STORAGE) storages.push_back(id);
    }
  }
  return {};
}

// ---- Streams against their chains ----

CfbResult<void> CompoundFile::check_streams() {
  // The mini stream's length is the root entry's size.
  const std::uint64_t mini_size = entries_.front().size;
  for (std::size_t id = 0; id < entries_.size(); ++id) {
    Entry& entry = entries_[id];
    if (!entry.reachable || entry.type != TYPE_STREAM || entry.size == 0) continue;
    // Below 4096 bytes a stream lives in 64-byte mini sectors, otherwise in regular sectors;
    // open_stream makes the same choice.
    const bool mini = entry.size < MINI_STREAM_CUTOFF;
    const std::uint64_t unit = mini ? MINI_SECTOR_SIZE : sector_size_;
    const std::uint64_t needed = ceil_div(entry.size, unit);
    auto sectors = chain(entry.start, mini, "strömkedjan");
    if (!sectors) return std::unexpected(sectors.error());
    if (sectors->size() < needed) {
      return fail(fmt::format("strömpost {} på {} byte är längre än sin kedja", id, entry.size));
    }
    // Sectors past the size are dropped from the list but stay claimed.
    sectors->resize(static_cast<std::size_t>(needed));
    bool held = true;
    if (mini) {
      std::uint64_t remaining = entry.size;
      for (const std::uint32_t sector : *sectors) {
        const std::uint64_t length = std::min<std::uint64_t>(remaining, MINI_SECTOR_SIZE);
        // Mini sector n covers bytes from n * 64 in the mini stream, so sector 3 holding 64 bytes
        // needs 256 <= mini_size.
        held = held && std::uint64_t{sector} * MINI_SECTOR_SIZE + length <= mini_size;
        remaining -= length;
      }
    } else {
      held = chain_in_file(*sectors, entry.size);
    }
    if (!held) {
      return fail(
          fmt::format("strömpost {} når förbi {} slut", id, mini ? "ministrömmens" : "filens"));
    }
    // Stored for open_stream, which then needs no further checks.
    entry.sectors = std::move(*sectors);
  }
  return {};
}

// ---- Lookup ----

std::uint32_t CompoundFile::find(std::string_view path) const {
  // Paths are absolute; "/" alone finds the root, entry 0.
  if (path.empty() || path.front() != '/') return NO_ENTRY;
  std::uint32_t current = 0;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    // Empty parts are skipped, so "//S/" names the same entry as "/S".
    if (part.empty()) continue;
    const auto name = to_utf16(part);
    if (!name) return NO_ENTRY;
    std::uint32_t found = NO_ENTRY;
    // A linear search of the children gathered by check_tree, where the first case-folded match
    // wins. A stream has no children, so a path that goes on past a stream fails.
    for (const std::uint32_t child : entries_[current].children) {
      if (same_name(entries_[child].name, *name)) {
        found = child;
        break;
      }
    }
    if (found == NO_ENTRY) return NO_ENTRY;
    current = found;
  }
  return current;
}

bool CompoundFile::exists(std::string_view path) const { return find(path) != NO_ENTRY; }

CfbResult<CfbStream> CompoundFile::open_stream(std::string_view path) const {
  const std::uint32_t id = find(path);
  if (id == NO_ENTRY) return fail(fmt::format("{} finns inte i filen", path));
  const Entry& entry = entries_[id];
  // Anything but a stream entry fails here, the root included.
  if (entry.type != TYPE_STREAM)
    return fail(fmt::format("{} är en lagringsmapp, inte en dataström", path));
  CfbStream stream;
  stream.size_ = entry.size;
  // Uses the same cutoff as check_streams, so entry.sectors are in the units this loop expects.
  const bool mini = entry.size < MINI_STREAM_CUTOFF;
  std::uint64_t remaining = entry.size;
  stream.pieces_.reserve(entry.sectors.size());
  for (const std::uint32_t sector : entry.sectors) {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    if (mini) {
      const std::uint64_t in_mini = std::uint64_t{sector} * MINI_SECTOR_SIZE;
      // Maps a mini sector into the root's chain: in version 3, mini sector 10 is at byte 640 of
      // the mini stream, so it lies in root_chain_[1] at offset 128. check_streams kept every mini
      // sector inside the root size, and root_chain_ covers that size.
      const std::uint32_t big = root_chain_[static_cast<std::size_t>(in_mini / sector_size_)];
      offset = (std::uint64_t{big} + 1) * sector_size_ + in_mini % sector_size_;
      length = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, MINI_SECTOR_SIZE));
    } else {
      offset = (std::uint64_t{sector} + 1) * sector_size_;
      length = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, sector_size_));
    }
    // Pieces point into bytes_, so the stream borrows the file's bytes; an empty stream gets no
    // pieces and its reads return 0.
    stream.pieces_.push_back({bytes_.data() + offset, length});
    remaining -= length;
  }
  return stream;
}

}  // namespace tavro::platform
