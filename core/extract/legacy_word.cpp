#include "core/extract/legacy_word.hpp"

#include <vector>

#include "core/extract/legacy.hpp"
#include "platform/cfb/byte_cursor.hpp"

namespace tavro {
namespace {

using platform::ByteCursor;

constexpr std::uint16_t WORD_IDENT = 0xA5EC;
constexpr std::uint16_t F_ENCRYPTED = 0x0100;
constexpr std::uint16_t F_WHICH_TBL_STM = 0x0200;
constexpr std::uint32_t F_COMPRESSED = 0x40000000;
constexpr std::uint32_t FC_MASK = 0x3FFFFFFF;

constexpr std::string_view NO_WORD_STREAM_TEXT =
    "filen är inget Word-dokument (WordDocument saknas)";
constexpr std::string_view NOT_WORD97_TEXT = "filen är inget Word 97–2003-dokument";
constexpr std::string_view BAD_HEADER_TEXT = "skadat Word-huvud";
constexpr std::string_view ENCRYPTED_TEXT = "dokumentet är lösenordsskyddat (krypterat)";
constexpr std::string_view NO_TABLE_TEXT = "Word-dokumentets tabellström saknas";
constexpr std::string_view BAD_PIECES_TEXT =
    "Word-dokumentets text kunde inte läsas (skadad struktur)";

// The FIB fields the reader needs, each read only when the stream holds it.
struct Fib {
  std::uint32_t ccp_text = 0;
  std::uint32_t fc_clx = 0;
  std::uint32_t lcb_clx = 0;
};

std::optional<Fib> read_fib(const ByteCursor& in) {
  const auto csw = in.u16_at(32);
  if (!csw) return std::nullopt;
  const std::uint64_t after_w = 34 + 2 * std::uint64_t{*csw};
  const auto cslw = in.u16_at(after_w);
  const auto ccp_text = in.u32_at(48 + 2 * std::uint64_t{*csw});
  if (!cslw || !ccp_text) return std::nullopt;
  const std::uint64_t blob = 36 + 2 * std::uint64_t{*csw} + 4 * std::uint64_t{*cslw};
  const auto fc_clx = in.u32_at(blob + 266);
  const auto lcb_clx = in.u32_at(blob + 270);
  if (!fc_clx || !lcb_clx) return std::nullopt;
  return Fib{*ccp_text, *fc_clx, *lcb_clx};
}

// The PlcPcd inside the Clx: its offset and length in the table stream.
struct PlcPcd {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

std::optional<PlcPcd> find_plc_pcd(const ByteCursor& table, std::uint64_t start,
                                   std::uint64_t end) {
  std::uint64_t p = start;
  while (p < end) {
    const std::uint8_t kind = *table.u8_at(p);
    if (kind == 0x01) {
      if (end - p < 3) return std::nullopt;
      p += 3 + std::uint64_t{*table.u16_at(p + 1)};
      if (p >= end) return std::nullopt;
    } else if (kind == 0x02) {
      if (end - p < 5) return std::nullopt;
      const std::uint32_t lcb = *table.u32_at(p + 1);
      if (lcb > end - p - 5 || lcb < 4) return std::nullopt;
      return PlcPcd{p + 5, lcb};
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string piece_text_utf16(ByteSpan bytes) { return decode_utf16le(bytes); }

std::string piece_text_cp1252(ByteSpan bytes) { return decode_cp1252(bytes); }

std::optional<std::string> read_piece_table(ByteSpan word_document, ByteSpan table,
                                            std::uint32_t fc_clx, std::uint32_t lcb_clx,
                                            std::uint32_t ccp_text) {
  const ByteCursor tbl(table);
  const ByteCursor doc(word_document);
  if (lcb_clx == 0 || !tbl.holds(fc_clx, lcb_clx)) return std::nullopt;
  const auto plc = find_plc_pcd(tbl, fc_clx, std::uint64_t{fc_clx} + lcb_clx);
  if (!plc) return std::nullopt;
  std::string text;
  if (plc->length < 16) return text;
  const std::uint64_t n = (plc->length - 4) / 12;
  const std::uint64_t pcds = plc->offset + 4 * (n + 1);
  std::uint64_t taken = 0;  // bytes of the WordDocument stream the pieces took so far
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t start = *tbl.u32_at(plc->offset + 4 * i);
    if (start >= ccp_text) break;
    const std::uint32_t end = std::min(*tbl.u32_at(plc->offset + 4 * (i + 1)), ccp_text);
    if (end < start) return std::nullopt;
    const std::uint32_t fc_compressed = *tbl.u32_at(pcds + 8 * i + 2);
    const std::uint64_t fc = fc_compressed & FC_MASK;
    const bool compressed = (fc_compressed & F_COMPRESSED) != 0;
    const std::uint64_t count = end - start;
    const std::uint64_t length = compressed ? count : 2 * count;
    const auto bytes = doc.bytes_at(compressed ? fc / 2 : fc, length);
    if (!bytes) return std::nullopt;
    taken += length;
    if (taken > doc.size()) return std::nullopt;
    text += compressed ? piece_text_cp1252(*bytes) : piece_text_utf16(*bytes);
  }
  return text;
}

std::string filter_word_text(std::string_view text) {
  // The special characters are all ASCII, and UTF-8 never uses ASCII bytes inside a
  // longer sequence, so the text can be filtered byte by byte.
  std::string out;
  out.reserve(text.size());
  std::vector<bool> fields;  // one entry per open field: true while its code is read
  std::size_t in_code = 0;   // entries that are true
  for (const char c : text) {
    switch (c) {
      case '\x13':
        fields.push_back(true);
        ++in_code;
        continue;
      case '\x14':
        if (!fields.empty() && fields.back()) {
          fields.back() = false;
          --in_code;
        }
        continue;
      case '\x15':
        if (!fields.empty()) {
          if (fields.back()) --in_code;
          fields.pop_back();
        }
        continue;
      default: break;
    }
    if (in_code > 0) continue;
    switch (c) {
      case '\x01':
      case '\x08':
      case '\x1F': break;
      case '\x0B': out.push_back(' '); break;
      case '\x0C': out.push_back('\r'); break;
      case '\x1E': out.push_back('-'); break;
      default: out.push_back(c);
    }
  }
  return out;
}

void split_word_text(std::string_view text, DocumentBuilder& builder) {
  std::string current;
  std::vector<std::string> row;
  std::vector<std::vector<std::string>> table;
  bool cell_seen = false;  // a cell mark since the last paragraph mark
  auto end_row = [&] {
    if (!row.empty()) table.push_back(std::move(row));
    row.clear();
  };
  auto flush_table = [&] {
    if (!table.empty()) builder.push_table(table);
    table.clear();
  };
  for (const char c : text) {
    if (c == '\x07') {
      std::string cell = normalize_whitespace(current);
      current.clear();
      if (cell_seen && cell.empty()) {
        end_row();
      } else {
        row.push_back(std::move(cell));
      }
      cell_seen = true;
    } else if (c == '\r') {
      std::string paragraph = normalize_whitespace(current);
      current.clear();
      end_row();
      if (!paragraph.empty()) {
        flush_table();
        builder.push_paragraph(paragraph);
      }
      cell_seen = false;
    } else {
      current.push_back(c);
    }
  }
  const std::string last = normalize_whitespace(current);
  end_row();
  flush_table();
  builder.push_paragraph(last);
}

ExtractResult extract_word97(ByteSpan bytes, std::string_view fallback_title) {
  return guard_legacy_reader([&]() -> ExtractResult {
    auto file = open_compound_file(bytes);
    if (!file) return std::unexpected(file.error());
    auto word = read_compound_stream(*file, "/WordDocument");
    if (!word) return std::unexpected(word.error());
    if (!*word) return unreadable(NO_WORD_STREAM_TEXT);
    const ByteCursor in(**word);
    if (in.u16_at(0) != WORD_IDENT) return unreadable(NOT_WORD97_TEXT);
    const auto flags = in.u16_at(10);
    if (!flags) return unreadable(BAD_HEADER_TEXT);
    if (*flags & F_ENCRYPTED) return unreadable(ENCRYPTED_TEXT);
    auto table = read_compound_stream(*file, (*flags & F_WHICH_TBL_STM) ? "/1Table" : "/0Table");
    if (!table) return std::unexpected(table.error());
    if (!*table) return unreadable(NO_TABLE_TEXT);
    const auto fib = read_fib(in);
    if (!fib) return unreadable(BAD_HEADER_TEXT);
    const auto text = read_piece_table(**word, **table, fib->fc_clx, fib->lcb_clx, fib->ccp_text);
    if (!text) return unreadable(BAD_PIECES_TEXT);
    DocumentBuilder builder;
    split_word_text(filter_word_text(*text), builder);
    return std::move(builder).finish_document(fallback_title, {});
  });
}

}  // namespace tavro
