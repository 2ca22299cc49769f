#include "core/extract/legacy_word.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "core/extract/legacy.hpp"
#include "core/extract/legacy_word_properties.hpp"
#include "core/unicode.hpp"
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
  WordPropertyTables properties;  // all zero when the FIB does not hold them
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
  // The property runs' pairs lie before the Clx's in fibRgFcLcb97: 12th and 13th pair.
  const std::uint64_t pairs = blob + 2;
  const WordPropertyTables properties{in.u32_at(pairs + 96).value_or(0),
                                      in.u32_at(pairs + 100).value_or(0),
                                      in.u32_at(pairs + 104).value_or(0),
                                      in.u32_at(pairs + 108).value_or(0)};
  return Fib{*ccp_text, *fc_clx, *lcb_clx, properties};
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

// One piece of the main text: its characters and where their bytes lie.
struct Piece {
  std::uint64_t length = 0;  // characters
  std::uint64_t offset = 0;  // byte offset of the first in the WordDocument stream
  bool compressed = false;   // 8-bit characters, else UTF-16LE
};

// The bytes of a piece that walk_pieces checked.
ByteSpan piece_bytes(const ByteCursor& doc, const Piece& piece) {
  return *doc.bytes_at(piece.offset, piece.compressed ? piece.length : 2 * piece.length);
}

// Calls `on_piece` with each piece of the first `ccp_text` characters, each checked to
// lie within the stream; false when the structure is damaged. Callers walk the pieces
// twice, checking all before reading any, rather than keep a list that a table of
// millions of empty pieces would make large.
template <class OnPiece>
bool walk_pieces(const ByteCursor& doc, const ByteCursor& tbl, std::uint32_t fc_clx,
                 std::uint32_t lcb_clx, std::uint32_t ccp_text, OnPiece&& on_piece) {
  if (lcb_clx == 0 || !tbl.holds(fc_clx, lcb_clx)) return false;
  const auto plc = find_plc_pcd(tbl, fc_clx, std::uint64_t{fc_clx} + lcb_clx);
  if (!plc) return false;
  if (plc->length < 16) return true;
  const std::uint64_t n = (plc->length - 4) / 12;
  const std::uint64_t pcds = plc->offset + 4 * (n + 1);
  std::uint64_t taken = 0;  // bytes of the WordDocument stream the pieces took so far
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t start = *tbl.u32_at(plc->offset + 4 * i);
    if (start >= ccp_text) break;
    const std::uint32_t end = std::min(*tbl.u32_at(plc->offset + 4 * (i + 1)), ccp_text);
    if (end < start) return false;
    const std::uint32_t fc_compressed = *tbl.u32_at(pcds + 8 * i + 2);
    const std::uint64_t fc = fc_compressed & FC_MASK;
    const bool compressed = (fc_compressed & F_COMPRESSED) != 0;
    const std::uint64_t count = end - start;
    const std::uint64_t length = compressed ? count : 2 * count;
    const std::uint64_t offset = compressed ? fc / 2 : fc;
    if (!doc.holds(offset, length)) return false;
    taken += length;
    if (taken > doc.size()) return false;
    on_piece(Piece{count, offset, compressed});
  }
  return true;
}

// Checks the pieces, then calls `on_piece` with each; false, and no call, when the
// structure is damaged.
template <class OnPiece>
bool read_pieces(const ByteCursor& doc, const ByteCursor& tbl, const Fib& fib,
                 OnPiece&& on_piece) {
  if (!walk_pieces(doc, tbl, fib.fc_clx, fib.lcb_clx, fib.ccp_text, [](const Piece&) {})) {
    return false;
  }
  return walk_pieces(doc, tbl, fib.fc_clx, fib.lcb_clx, fib.ccp_text, on_piece);
}

// What the mark that ends a paragraph ends, by its paragraph's properties.
enum class MarkKind : std::uint8_t {
  Guess,      // no properties: the cell marks of the text alone decide
  Body,       // a paragraph outside tables
  InCell,     // a paragraph inside a cell (or of a table nested in one)
  CellEnd,    // the last paragraph of a cell
  RowEnd,     // the mark after a row's last cell
};

MarkKind mark_kind(char32_t mark, const std::optional<WordParagraph>& paragraph) {
  if (!paragraph) return MarkKind::Guess;
  if (paragraph->depth == 0) return mark == U'\x07' ? MarkKind::Guess : MarkKind::Body;
  // Nested tables end their cells and rows with paragraph marks; their text joins the
  // outer cell, as the DOCX reader gives it.
  if (paragraph->depth > 1) return MarkKind::InCell;
  if (paragraph->row_end) return MarkKind::RowEnd;
  return mark == U'\x07' ? MarkKind::CellEnd : MarkKind::InCell;
}

// Paragraphs and table rows of the main text, mark by mark.
class TextSplitter {
 public:
  explicit TextSplitter(DocumentBuilder& builder) : builder_(builder), table_(builder) {}

  // A paragraph, or a cell of several, keeps its first MAX_PARAGRAPH_BYTES of text: the
  // stream holds up to 128 MiB, and a character of two bytes there may take three in
  // UTF-8, so one paragraph of it held whole, then cleaned and pushed, took several times
  // the file; past the builder's own bound it was dropped whole besides.
  static constexpr std::size_t MAX_PARAGRAPH_BYTES = std::size_t{24} << 20;

  void append(char32_t c) {
    if (current_.size() + cell_.size() >= MAX_PARAGRAPH_BYTES) {
      cut_ = true;
      return;
    }
    if (c < 0x80) {
      current_.push_back(static_cast<char>(c));
    } else {
      append_utf8(current_, c);
    }
  }

  // True once a paragraph lost text to MAX_PARAGRAPH_BYTES.
  bool cut() const { return cut_; }

  void end_paragraph(char32_t mark, MarkKind kind, std::vector<std::int16_t> cell_starts) {
    switch (kind) {
      case MarkKind::InCell: {
        std::string text = normalize_whitespace(current_);
        current_.clear();
        if (text.empty()) break;
        if (!cell_.empty()) cell_ += ' ';
        cell_ += text;
        break;
      }
      case MarkKind::CellEnd:
        table_.add_cell(take_text());
        cell_seen_ = true;
        break;
      case MarkKind::RowEnd: {
        std::string text = take_text();
        if (!text.empty()) table_.add_cell(text);
        end_row(cell_starts);
        cell_seen_ = true;
        break;
      }
      case MarkKind::Body: {
        std::string text = take_text();
        end_row({});
        flush_table();
        builder_.push_paragraph(text);
        cell_seen_ = false;
        break;
      }
      case MarkKind::Guess: guess(mark); break;
    }
  }

  // Nothing more would be kept: the document passed its bounds.
  bool full() const { return builder_.full(); }

  void finish() {
    const std::string last = take_text();
    end_row({});
    flush_table();
    builder_.push_paragraph(last);
  }

 private:
  // The cell marks alone: a mark right after another, with no text between, ends the
  // row; an empty paragraph between two tables leaves them one.
  void guess(char32_t mark) {
    std::string text = take_text();
    if (mark == U'\x07') {
      if (cell_seen_ && text.empty()) {
        end_row({});
      } else {
        table_.add_cell(text);
      }
      cell_seen_ = true;
      return;
    }
    end_row({});
    if (!text.empty()) {
      flush_table();
      builder_.push_paragraph(text);
    }
    cell_seen_ = false;
  }

  // The open cell's paragraphs and the text since the last mark, normalised.
  std::string take_text() {
    std::string text = normalize_whitespace(current_);
    current_.clear();
    if (cell_.empty()) return text;
    if (!text.empty()) cell_ += ' ' + text;
    return std::exchange(cell_, {});
  }

  // A cell's column is where it begins, so a merged cell and the cells after it stay
  // under their own header cells; a table with a row that does not say where its cells
  // begin is read cell by cell.
  void end_row(const std::vector<std::int16_t>& cell_starts) {
    const std::size_t cells = table_.open_cells();
    if (cells == 0) return;
    // Starts that do not match the row's cells, or do not rise, place nothing.
    if (cell_starts.size() != cells ||
        std::adjacent_find(cell_starts.begin(), cell_starts.end(), std::greater_equal<>()) !=
            cell_starts.end()) {
      table_.place_by_order();
    } else {
      std::vector<std::size_t> columns;
      columns.reserve(cells);
      for (const std::int16_t start : cell_starts) {
        columns.push_back(static_cast<std::size_t>(start + 32768));
      }
      table_.place_row(columns);
    }
    table_.end_row();
  }

  void flush_table() { table_.end_table(); }

  DocumentBuilder& builder_;
  std::string current_;  // text since the last mark
  std::string cell_;     // the open cell's paragraphs so far, normalised
  TableGatherer table_;
  bool cell_seen_ = false;  // a cell mark since the last paragraph outside tables
  bool cut_ = false;
};

// The main text, character by character, into `splitter`: deleted text and field
// codes left out, the special characters read as the format means them.
class TextWalk {
 public:
  TextWalk(WordProperties& properties, TextSplitter& splitter)
      : properties_(properties), splitter_(splitter) {}

  // One piece's characters; `bytes` are the piece's own. Once the document is full the
  // rest is skipped, since nothing of it would be kept.
  void piece(const Piece& piece, ByteSpan bytes) {
    if (piece.compressed) {
      for (std::uint64_t i = 0; i < piece.length && !splitter_.full(); ++i) {
        put(decode_cp1252_char(bytes[i]), piece.offset + i);
      }
      return;
    }
    // As decode_utf16le reads them: a surrogate pair within the piece is one character,
    // an unpaired surrogate U+FFFD.
    auto unit = [&](std::uint64_t i) -> char32_t { return bytes[2 * i] | (bytes[2 * i + 1] << 8); };
    for (std::uint64_t i = 0; i < piece.length && !splitter_.full(); ++i) {
      const char32_t u = unit(i);
      const std::uint64_t fc = piece.offset + 2 * i;
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < piece.length && unit(i + 1) >= 0xDC00 &&
          unit(i + 1) <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00), fc);
        ++i;
      } else {
        put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u, fc);
      }
    }
  }

 private:
  static bool is_mark(char32_t c) { return c == U'\x07' || c == U'\x0D' || c == U'\x0C'; }

  void put(char32_t c, std::uint64_t fc) {
    // A deleted mark still ends its paragraph, as in the other formats' readers.
    if (!is_mark(c) && properties_.deleted_at(fc)) return;
    if (!fields_.keeps(c)) return;
    switch (c) {
      case U'\x01':
      case U'\x08':
      case U'\x1F': break;
      case U'\x0B': splitter_.append(U' '); break;
      case U'\x1E': splitter_.append(U'-'); break;
      case U'\x07':
      case U'\x0D':
      case U'\x0C': {
        auto paragraph = properties_.paragraph_at(fc);
        // A page break inside a paragraph takes that paragraph's properties.
        const char32_t mark = c == U'\x0C' ? U'\x0D' : c;
        const MarkKind kind = mark_kind(mark, paragraph);
        splitter_.end_paragraph(mark, kind,
                                paragraph ? std::move(paragraph->cell_starts)
                                          : std::vector<std::int16_t>{});
        break;
      }
      default: splitter_.append(c);
    }
  }

  // The open fields, each true while its code is read: codes vanish, results stay.
  class Fields {
   public:
    bool keeps(char32_t c) {
      switch (c) {
        case U'\x13':
          open_.push_back(true);
          ++in_code_;
          return false;
        case U'\x14':
          if (!open_.empty() && open_.back()) {
            open_.back() = false;
            --in_code_;
          }
          return false;
        case U'\x15':
          if (!open_.empty()) {
            if (open_.back()) --in_code_;
            open_.pop_back();
          }
          return false;
        default: return in_code_ == 0;
      }
    }

   private:
    std::vector<bool> open_;
    std::size_t in_code_ = 0;
  };

  WordProperties& properties_;
  TextSplitter& splitter_;
  Fields fields_;
};

}  // namespace

std::string piece_text_utf16(ByteSpan bytes) { return decode_utf16le(bytes); }

std::string piece_text_cp1252(ByteSpan bytes) { return decode_cp1252(bytes); }

std::optional<std::string> read_piece_table(ByteSpan word_document, ByteSpan table,
                                            std::uint32_t fc_clx, std::uint32_t lcb_clx,
                                            std::uint32_t ccp_text) {
  const ByteCursor doc(word_document);
  std::string text;
  const Fib fib{ccp_text, fc_clx, lcb_clx, {}};
  const bool read = read_pieces(doc, ByteCursor(table), fib, [&](const Piece& piece) {
    const auto bytes = piece_bytes(doc, piece);
    text += piece.compressed ? piece_text_cp1252(bytes) : piece_text_utf16(bytes);
  });
  if (!read) return std::nullopt;
  return text;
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
    WordProperties properties(**word, **table, fib->properties);
    DocumentBuilder builder;
    TextSplitter splitter(builder);
    TextWalk walk(properties, splitter);
    const bool read = read_pieces(in, ByteCursor(**table), *fib, [&](const Piece& piece) {
      walk.piece(piece, piece_bytes(in, piece));
    });
    if (!read) return unreadable(BAD_PIECES_TEXT);
    splitter.finish();
    std::vector<std::string> notes;
    if (splitter.cut() && !builder.full()) notes.emplace_back(DOCUMENT_TOO_LARGE_NOTE);
    return std::move(builder).finish_document(fallback_title, std::move(notes));
  });
}

}  // namespace tavro
