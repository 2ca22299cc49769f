// The Word 97-2003 reader: the main text of a .doc file (a compound file whose
// "WordDocument" stream opens with the File Information Block) as numbered paragraphs
// and table rows. It reassembles the text from the piece table in the table stream,
// drops field codes and drawing anchors, and splits at paragraph and cell marks. No
// headers, footers, notes, comments, text boxes, styles or images; the title is always
// the fallback title.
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

// The main text with field codes, anchors and optional hyphens dropped, line breaks as
// spaces, page breaks as paragraph marks and non-breaking hyphens as "-".
[[nodiscard]] std::string filter_word_text(std::string_view text);

// Splits filtered text at paragraph marks (U+000D) and cell marks (U+0007) into
// paragraphs and tables of `builder`.
void split_word_text(std::string_view text, DocumentBuilder& builder);

}  // namespace tavro
