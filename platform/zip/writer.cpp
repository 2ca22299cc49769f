/*
 * Builds a ZIP archive in memory with libzip. An empty buffer source is the archive's target. Each
 * entry is added from a source over the caller's bytes, with Deflate at the chosen level and the
 * fixed DOS time. Closing the archive writes everything into the target, and source_bytes copies
 * it out. The deleters free a source or discard an unclosed archive on every early return, so a
 * failure writes nothing.
 */
#include "platform/zip/writer.hpp"

#include <zip.h>

#include <memory>

#include "platform/zip/detail/error_text.hpp"

namespace tavro::platform {
namespace {

struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

// Closing writes the archive; an archive not closed is thrown away unwritten.
struct ArchiveDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDiscard>;

// Prefixes the message with the member's name when one is given, separated by a colon.
ZipError error_of(zip_error_t* error, std::string_view member = {}) {
  std::string message = detail::zip_error_text(error);
  if (!member.empty()) message = std::string(member) + ": " + message;
  return ZipError{std::move(message)};
}

ZipError error_of(zip_t* archive, std::string_view member = {}) {
  return error_of(zip_get_error(archive), member);
}

// Reads back what the archive wrote into the buffer source.
std::expected<std::vector<std::uint8_t>, ZipError> source_bytes(zip_source_t* source) {
  // The target is opened for reading after zip_close has filled it. The stat gives the written
  // size, and one read of that size must return every byte.
  if (zip_source_open(source) != 0) return std::unexpected(error_of(zip_source_error(source)));
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(source, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    zip_source_close(source);
    return std::unexpected(error_of(zip_source_error(source)));
  }
  std::vector<std::uint8_t> bytes(stat.size);
  const zip_int64_t read = zip_source_read(source, bytes.data(), bytes.size());
  zip_source_close(source);
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    return std::unexpected(ZipError{"det skrivna arkivet kunde inte läsas tillbaka helt"});
  }
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ZipError> write_zip(std::span<const ZipEntry> entries,
                                                             const ZipOptions& options) {
  // The ZIP library writes nothing at all for an archive without members; the format's
  // empty archive is its end record alone.
  if (entries.empty()) {
    std::vector<std::uint8_t> end_record(22, 0);
    end_record[0] = 'P', end_record[1] = 'K', end_record[2] = 5, end_record[3] = 6;
    return end_record;
  }
  zip_error_t error;
  zip_error_init(&error);
  SourcePtr target(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!target) {
    auto failure = error_of(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  ArchivePtr archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    auto failure = error_of(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  // The archive takes a reference of its own; ours keeps the written bytes readable
  // after zip_close.
  zip_source_keep(target.get());

  for (const ZipEntry& entry : entries) {
    // An empty name is refused here. A repeated name makes zip_file_add fail, since it is called
    // without ZIP_FL_OVERWRITE.
    if (entry.name.empty()) return std::unexpected(ZipError{"en del utan namn"});
    const std::string name(entry.name);
    // The source borrows the entry's bytes, which must stay alive until zip_close below compresses
    // them.
    SourcePtr data(zip_source_buffer(archive.get(), entry.bytes.data(), entry.bytes.size(), 0));
    if (!data) return std::unexpected(error_of(archive.get(), name));
    const zip_int64_t index =
        zip_file_add(archive.get(), name.c_str(), data.get(), ZIP_FL_ENC_UTF_8);
    // If the add fails, data still owns the source and frees it on return.
    if (index < 0) return std::unexpected(error_of(archive.get(), name));
    data.release();  // now the archive's
    const auto i = static_cast<zip_uint64_t>(index);
    // Compression and time are set per entry after adding it. Any failure discards the whole
    // archive on return.
    if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(options.level)) != 0 ||
        zip_file_set_dostime(archive.get(), i, options.dos_time, options.dos_date, 0) != 0) {
      return std::unexpected(error_of(archive.get(), name));
    }
  }
  // After a failed zip_close, the pointer still holds the archive and discards it on return.
  if (zip_close(archive.get()) != 0) return std::unexpected(error_of(archive.get()));
  archive.release();  // zip_close freed it
  // The reference kept on target keeps the written buffer alive after the archive dropped its own.
  return source_bytes(target.get());
}

}  // namespace tavro::platform
