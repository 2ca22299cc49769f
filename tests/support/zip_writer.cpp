/*
 * Builds ZIP archives in memory with libzip and edits their raw headers. make_zip writes the parts
 * into a growable buffer source and keeps that source alive past zip_close; it then reopens the
 * source to read the finished bytes, turning libzip errors into non-fatal test failures.
 * patch_declared_size scans the bytes for header signatures and overwrites the declared
 * uncompressed size of matching entries, using the little-endian helpers.
 */
#include "tests/support/zip_writer.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <memory>

namespace tavro::testing {
namespace {

// Little-endian: the bytes 50 4b 03 04 read as 0x04034b50. The top byte is shifted as uint32 so
// that bit 31 never passes through a signed int.
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Bytes make_zip(const std::vector<ZipPart>& parts, bool deflate) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    ADD_FAILURE() << "zip_open_from_source";
    return {};
  }
  // The extra reference keeps the buffer after zip_close frees the archive, so its bytes can still
  // be read below.
  zip_source_keep(target);
  for (const ZipPart& part : parts) {
    // With freep 0 the part's bytes are not copied here; they are read at zip_close, so `parts`
    // must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(archive, part.bytes.data(), part.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, part.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      ADD_FAILURE() << "zip_file_add " << part.name << ": " << zip_strerror(archive);
      // A failed add leaves the source to the caller, so it is freed here; that entry is skipped
      // and the others still go in.
      zip_source_free(data);
      continue;
    }
    // For Deflate, a flags value of 1 asks for level 1, the fastest.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
  }
  if (zip_close(archive) != 0) {
    ADD_FAILURE() << "zip_close: " << zip_strerror(archive);
    // After a failed close the archive is still open and must be discarded.
    zip_discard(archive);
    zip_source_free(target);
    return {};
  }
  Bytes bytes;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_open(target) == 0) {
    if (zip_source_stat(target, &stat) == 0) {
      bytes.resize(stat.size);
      if (zip_source_read(target, bytes.data(), bytes.size()) !=
          static_cast<zip_int64_t>(stat.size)) {
        ADD_FAILURE() << "short read of the archive";
      }
    }
    zip_source_close(target);
  }
  zip_source_free(target);
  return bytes;
}

void patch_declared_size(Bytes& archive, std::string_view name, std::uint32_t size) {
  bool patched = false;
  for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
    const std::uint32_t signature = u32(archive, at);
    // Local header: the name length is at +26, the name at +30, and the uncompressed size at +22.
    if (signature == 0x04034b50 && at + 30 <= archive.size()) {
      const std::uint16_t length = u16(archive, at + 26);
      if (at + 30 + length <= archive.size() &&
          std::string_view(reinterpret_cast<const char*>(&archive[at + 30]), length) == name) {
        put32(archive, at + 22, size);
        patched = true;
      }
    } else if (signature == 0x02014b50) {
      const std::uint16_t length = u16(archive, at + 28);
      if (at + 46 + length <= archive.size() &&
          std::string_view(reinterpret_cast<const char*>(&archive[at + 46]), length) == name) {
        put32(archive, at + 24, size);
      }
    }
  }
  // Only a local-header match sets `patched`.
  if (!patched) ADD_FAILURE() << "no entry named " << name;
}

}  // namespace tavro::testing
