// What the Word and PowerPoint 97-2003 readers share: compound-file access with the
// readers' Swedish failure texts, the two 8- and 16-bit text decodings of those formats,
// and the boundary that turns anything escaping a reader into a failure value.
//
// The readers themselves are in legacy_word.hpp (extract_word97) and
// legacy_powerpoint.hpp (extract_powerpoint97); indexing calls them through
// core/index/reader_dispatch.
//
// Threads: any thread; nothing is shared between calls. Ownership: results belong to the
// caller; an opened compound file borrows the bytes it was opened from.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/extract/document.hpp"
#include "platform/cfb/compound_file.hpp"

namespace tavro {

// The largest stream read out of a compound file: 128 MiB.
inline constexpr std::uint64_t MAX_COMPOUND_STREAM = 134'217'728;

inline constexpr std::string_view NOT_A_COMPOUND_FILE_TEXT =
    "filen är inte ett giltigt äldre Office-dokument (skadat eller fel format)";
inline constexpr std::string_view STREAM_TOO_LARGE_TEXT = "en del av dokumentet är orimligt stor";
inline constexpr std::string_view READER_FAULT_TEXT =
    "filen kunde inte läsas (oväntat fel i läsaren)";

// The compound file in `bytes` (which must outlive it), validated whole; any fault of
// structure is Unreadable with NOT_A_COMPOUND_FILE_TEXT, whatever the reason was.
[[nodiscard]] std::expected<platform::CompoundFile, ExtractError> open_compound_file(
    ByteSpan bytes);

// The whole stream at the absolute `path` ("/WordDocument"); nullopt when no entry is
// there; Unreadable "kunde inte läsa {path}: {reason}" when the entry is a storage or
// cannot be read, and STREAM_TOO_LARGE_TEXT for a stream over MAX_COMPOUND_STREAM.
[[nodiscard]] std::expected<std::optional<Bytes>, ExtractError> read_compound_stream(
    const platform::CompoundFile& file, std::string_view path);

// The character of one Windows-1252 byte by the WHATWG table (0x81, 0x8D, 0x8F, 0x90
// and 0x9D stay the C1 controls of the same value).
[[nodiscard]] char32_t decode_cp1252_char(std::uint8_t byte);

// Windows-1252 bytes as UTF-8, one character per byte.
[[nodiscard]] std::string decode_cp1252(ByteSpan bytes);

// UTF-16LE code units as UTF-8; every unpaired surrogate becomes U+FFFD and an odd last
// byte is ignored.
[[nodiscard]] std::string decode_utf16le(ByteSpan bytes);

// Runs `read` and turns any exception escaping it into Unreadable READER_FAULT_TEXT: the
// one boundary of the legacy readers.
[[nodiscard]] ExtractResult guard_legacy_reader(
    const std::function<ExtractResult()>& read) noexcept;

// Unreadable with `reason`.
[[nodiscard]] std::unexpected<ExtractError> unreadable(std::string_view reason);

}  // namespace tavro
