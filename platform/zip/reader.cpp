/*
 * Reads an in-memory ZIP archive through libzip, using a buffer source that borrows the caller's
 * bytes in place. ZipArchive owns the libzip handle and hands out ZipEntryReader objects, each
 * owning one open entry. ZipArchive::read drives such a reader in chunks up to the caller's limit.
 * Separately, a scan of the raw bytes finds the declared entry count without building the
 * directory. Failures carry the text from detail::zip_error_text.
 */
#include "platform/zip/reader.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>

#include "platform/zip/detail/error_text.hpp"

namespace tavro::platform {
namespace {

// Reads `width` bytes from `at` as little-endian, last byte first, so bytes 0x34 0x12 with width 2
// give 0x1234. The caller keeps at + width inside the span.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at,
                            std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[at + i];
  return value;
}

constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_END_RECORD_SIZE = 56;

}  // namespace

void ZipEntryReader::Close::operator()(zip_file* file) const { zip_fclose(file); }

ZipEntryReader::ZipEntryReader(zip_file* file) : file_(file) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

std::expected<std::size_t, ZipReadError> ZipEntryReader::read(std::span<std::uint8_t> out) {
  const zip_int64_t got = zip_fread(file_.get(), out.data(), out.size());
  if (got < 0)
    return std::unexpected(
        ZipReadError{true, detail::zip_error_text(zip_file_get_error(file_.get()))});
  return static_cast<std::size_t>(got);
}

std::optional<std::uint64_t> zip_declared_entry_count(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < END_RECORD_SIZE) return std::nullopt;
  // The end record sits last, followed only by the archive comment it announces.
  const std::size_t lowest = bytes.size() > END_RECORD_SIZE + MAX_COMMENT
                                 ? bytes.size() - END_RECORD_SIZE - MAX_COMMENT
                                 : 0;
  // Scans backwards from the last place a whole record fits, so the record nearest the end wins.
  // The lowest bound allows for the longest comment the record can announce. A 70000-byte buffer
  // is searched from 69978 down to 4443, and a 100-byte buffer from 78 down to 0.
  for (std::size_t at = bytes.size() - END_RECORD_SIZE + 1; at-- > lowest;) {
    if (little_endian(bytes, at, 4) != 0x06054b50) continue;
    // Writers may leave bytes after the comment; the record must only fit.
    if (at + END_RECORD_SIZE + little_endian(bytes, at + 20, 2) > bytes.size()) continue;
    const std::uint64_t count = little_endian(bytes, at + 10, 2);
    // A count below the saturated two-byte value is final. So is one whose record sits too near
    // the start for a ZIP64 locator to precede it.
    if (count != 0xFFFF || at < ZIP64_LOCATOR_SIZE) return count;
    const std::size_t locator = at - ZIP64_LOCATOR_SIZE;
    if (little_endian(bytes, locator, 4) != 0x07064b50) return count;
    const std::uint64_t record = little_endian(bytes, locator + 8, 8);
    // The ZIP64 record's offset is used only if a full record fits there and starts with its
    // signature. Otherwise the plain two-byte count is returned.
    if (record > bytes.size() || bytes.size() - record < ZIP64_END_RECORD_SIZE ||
        little_endian(bytes, record, 4) != 0x06064b50) {
      return count;
    }
    return little_endian(bytes, record + 32, 8);
  }
  return std::nullopt;
}

void ZipArchive::Close::operator()(zip* archive) const { zip_discard(archive); }

ZipArchive::ZipArchive(zip* archive) : archive_(archive) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, ZipError> ZipArchive::open(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The source borrows the bytes (no copy, nothing freed).
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    ZipError failure{detail::zip_error_text(&error)};
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  // On success the archive takes over the source. On failure it does not, so the source is freed
  // here.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    ZipError failure{detail::zip_error_text(&error)};
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  // A negative count is libzip's failure signal and is reported as an empty archive.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::optional<ZipEntryInfo> ZipArchive::find(std::string_view name) const {
  // The library compares C strings: a name holding a zero byte cannot be in the archive.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(archive_.get(), key.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  // An entry whose uncompressed size libzip cannot state is treated as not found.
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    return std::nullopt;
  }
  return ZipEntryInfo{static_cast<std::uint64_t>(index), stat.size};
}

std::expected<ZipEntryReader, ZipReadError> ZipArchive::open_entry(std::uint64_t index) const {
  zip_file_t* file = zip_fopen_index(archive_.get(), index, 0);
  // Here opened is false because the entry never opened, as with an encryption or method libzip
  // cannot read. ZipEntryReader::read reports true for failures found while inflating.
  if (file == nullptr)
    return std::unexpected(
        ZipReadError{false, detail::zip_error_text(zip_get_error(archive_.get()))});
  return ZipEntryReader(file);
}

std::expected<std::vector<std::uint8_t>, ZipReadError> ZipArchive::read(
    std::uint64_t index, std::uint64_t max_bytes) const {
  auto file = open_entry(index);
  if (!file) return std::unexpected(std::move(file.error()));
  // The declared size is only a hint for the first allocation: it may lie either way.
  constexpr std::uint64_t FIRST_ALLOCATION_CAP = 1 << 20;
  zip_stat_t stat;
  zip_stat_init(&stat);
  std::uint64_t hint = 0;
  if (zip_stat_index(archive_.get(), index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
    // The declared size is capped at 1 MiB for the reservation. An entry declaring 4 GiB reserves
    // 1 MiB, and a smaller max_bytes lowers the reservation further.
    hint = std::min<std::uint64_t>(stat.size, FIRST_ALLOCATION_CAP);
  }
  std::vector<std::uint8_t> out;
  out.reserve(std::min(hint, max_bytes));
  constexpr std::size_t CHUNK = 1 << 16;
  // Each pass grows the buffer by at most 64 KiB, reads into the new tail and trims it to what
  // arrived. A zero read ends the entry. With max_bytes 10 and a 100-byte entry, one pass asks for
  // 10 bytes and the loop stops there.
  while (out.size() < max_bytes) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, max_bytes - out.size()));
    const std::size_t old = out.size();
    out.resize(old + want);
    const auto got = file->read(std::span(out).subspan(old, want));
    if (!got) return std::unexpected(std::move(got.error()));
    out.resize(old + *got);
    if (*got == 0) break;
  }
  return out;
}

std::vector<std::string> ZipArchive::names() const {
  std::vector<std::string> names;
  const std::uint64_t count = entry_count();
  names.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_.get(), i, ZIP_FL_ENC_RAW);
    // A name libzip cannot return becomes an empty string, so each position still matches its
    // entry index.
    names.emplace_back(name ? name : "");
  }
  return names;
}

}  // namespace tavro::platform
