// The Word 97-2003 reader: the main text of a .doc file (a compound file whose
// "WordDocument" stream opens with the File Information Block) as numbered paragraphs
// and table rows. It reassembles the text from the piece table in the table stream,
// drops field codes, drawing anchors and tracked deletions, and splits at paragraph and
// cell marks. Which marks end a cell or a table row, and where each cell of a row
// begins, come from the paragraph properties (legacy_word_properties.hpp), so rows read
// as the DOCX reader gives the same table; a file without them is split by its cell
// marks alone. No headers, footers, notes, comments, text boxes, styles or images; the
// title is always the fallback title.
//
// Threads: any thread; nothing is shared between calls. Ownership: results belong to
// the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/extract/document.hpp"

namespace tavro {

// Reader contract of core/extract/document.hpp; every failure is Unreadable with the
// reader's Swedish text, an encrypted document among them.
[[nodiscard]] ExtractResult extract_word97(ByteSpan bytes, std::string_view fallback_title);

// The first `ccp_text` characters of the text the piece table (the Clx of `lcb_clx`
// bytes at `fc_clx` in `table`) takes from `word_document`, as UTF-8; nullopt when the
// structure is damaged: the Clx or a piece outside its stream, a piece ending before it
// starts, or pieces that together take more bytes than the WordDocument stream holds
// (real pieces never overlap; overlapping ones could multiply a small file into
// gigabytes of text).
[[nodiscard]] std::optional<std::string> read_piece_table(ByteSpan word_document, ByteSpan table,
                                                          std::uint32_t fc_clx,
                                                          std::uint32_t lcb_clx,
                                                          std::uint32_t ccp_text);

// The text of an uncompressed piece (UTF-16LE, unpaired surrogates as U+FFFD) and of a
// compressed one (Windows-1252).
[[nodiscard]] std::string piece_text_utf16(ByteSpan bytes);
[[nodiscard]] std::string piece_text_cp1252(ByteSpan bytes);

}  // namespace tavro
