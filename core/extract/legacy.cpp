/*
 * Implements what the legacy Office readers share: opening a compound file, reading one stream
 * whole under a size cap, decoding Windows-1252 and UTF-16LE text to UTF-8, and turning any
 * exception from a reader into a failure value. Every failure goes through unreadable, so callers
 * test each std::expected before using it. The decoders keep no state between calls.
 */
#include "core/extract/legacy.hpp"

#include <fmt/format.h>

#include <array>

#include "core/unicode.hpp"

namespace tavro {
namespace {

// 0x80 to 0x9F; the rest of the table is the byte's own value.
constexpr std::array<char16_t, 32> CP1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

std::unexpected<ExtractError> unreadable(std::string_view reason) {
  return std::unexpected(ExtractError(ExtractError::Unreadable{std::string(reason)}));
}

std::expected<platform::CompoundFile, ExtractError> open_compound_file(ByteSpan bytes) {
  auto file = platform::CompoundFile::open(bytes);
  if (!file) return unreadable(NOT_A_COMPOUND_FILE_TEXT);
  return std::move(*file);
}

std::expected<std::optional<Bytes>, ExtractError> read_compound_stream(
    const platform::CompoundFile& file, std::string_view path) {
  // A missing entry is not an error: the empty optional lets each reader give its own message, as
  // the PowerPoint reader does.
  if (!file.exists(path)) return std::optional<Bytes>();
  auto stream = file.open_stream(path);
  if (!stream)
    return unreadable(fmt::format("kunde inte läsa {}: {}", path, stream.error().message));
  // One byte more than the cap tells a stream at the cap from one over it.
  const std::uint64_t wanted = std::min(stream->size(), MAX_COMPOUND_STREAM + 1);
  Bytes bytes(static_cast<std::size_t>(wanted));
  std::size_t filled = 0;
  // Reads until the buffer is full or a read returns zero, so a stream shorter than its stated
  // size keeps only what arrived, through the resize below.
  while (filled < bytes.size()) {
    auto got = stream->read(std::span(bytes).subspan(filled));
    if (!got) return unreadable(fmt::format("kunde inte läsa {}: {}", path, got.error().message));
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  // This can only hold when cap + 1 bytes arrived, since the buffer is never larger than that.
  if (bytes.size() > MAX_COMPOUND_STREAM) return unreadable(STREAM_TOO_LARGE_TEXT);
  return std::optional<Bytes>(std::move(bytes));
}

char32_t decode_cp1252_char(std::uint8_t byte) {
  if (byte >= 0x80 && byte <= 0x9F) return CP1252_HIGH[byte - 0x80];
  return byte;
}

std::string decode_cp1252(ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) {
    // ASCII bytes are copied as they are; only bytes from 0x80 up need the table and UTF-8
    // encoding.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      append_utf8(out, decode_cp1252_char(b));
    }
  }
  return out;
}

std::string decode_utf16le(ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  // Little-endian: the low byte comes first.
  auto unit = [&](std::size_t i) -> char32_t { return bytes[2 * i] | (bytes[2 * i + 1] << 8); };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
               unit(i + 1) <= 0xDFFF) {
      // For example, D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both units
      // are consumed.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

ExtractResult guard_legacy_reader(const std::function<ExtractResult()>& read) noexcept {
  // catch (...) keeps the noexcept promise whatever the reader throws.
  try {
    return read();
  } catch (...) {
    return unreadable(READER_FAULT_TEXT);
  }
}

}  // namespace tavro
