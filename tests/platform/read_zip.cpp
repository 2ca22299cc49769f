/*
 * Opens the archive with libzip and its consistency check to read each member's bytes. Alongside,
 * it walks the local headers by hand from offset zero and rejects any header whose signature or
 * name disagrees with libzip's entry at the same index.
 */
#include "tests/platform/read_zip.hpp"

#include <zip.h>

#include <memory>

namespace tavro::testing {
namespace {

// Little-endian fields as ZIP stores them; u32 joins two u16 halves, low half first.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return u16(b, at) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

}  // namespace

std::optional<ZipContents> read_zip(std::span<const std::uint8_t> archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  // Once libzip opens the archive it owns the source, which is why the source is freed by hand
  // only when opening fails.
  zip_t* raw = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (!raw) {
    if (source) zip_source_free(source);
    return std::nullopt;
  }
  // zip_discard closes the archive without writing anything back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(raw, zip_discard);

  ZipContents contents;
  int comment_length = 0;
  if (const char* comment = zip_get_archive_comment(zip.get(), &comment_length, 0)) {
    contents.comment.assign(comment, static_cast<std::size_t>(comment_length));
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  // Assumes the first local header starts at byte zero and that members follow one another in
  // index order.
  std::size_t offset = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    ZipMember member;
    zip_stat_t stat;
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0) return std::nullopt;
    member.name = stat.name;
    member.bytes.resize(stat.size);
    zip_file_t* file = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0);
    if (!file) return std::nullopt;
    const zip_int64_t read = zip_fread(file, member.bytes.data(), stat.size);
    zip_fclose(file);
    // A short or failed read rejects the whole archive, not just this member.
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) return std::nullopt;

    // Local headers follow each other: signature, versions, flags, method, time, date,
    // CRC, sizes, name and extra lengths, then the name, the extra field and the data.
    if (offset + 30 > archive.size() || u32(archive, offset) != 0x04034b50) return std::nullopt;
    member.method = u16(archive, offset + 8);
    member.dos_time = u16(archive, offset + 10);
    member.dos_date = u16(archive, offset + 12);
    const std::uint32_t compressed = u32(archive, offset + 18);
    const std::uint16_t name_length = u16(archive, offset + 26);
    member.extra_length = u16(archive, offset + 28);
    // The name right after the header must match libzip's, which ties the hand walk to the same
    // member.
    if (std::string(archive.begin() + static_cast<std::ptrdiff_t>(offset) + 30,
                    archive.begin() + static_cast<std::ptrdiff_t>(offset) + 30 + name_length) !=
        member.name) {
      return std::nullopt;
    }
    // Skips 30 fixed bytes, then the name, the extra field and the compressed data; for example, a
    // name of 5, extra of 0 and compressed size of 100 moves on 135 bytes.
    offset += 30 + name_length + member.extra_length + compressed;
    contents.members.push_back(std::move(member));
  }
  return contents;
}

}  // namespace tavro::testing
