// The extracted document: what every format reader makes of one file, and the builder
// most readers feed instead of assembling blocks by hand.
//
// An ExtractedDocument is a title, the blocks of text in reading order (each with the
// headings above it and a Locator saying where it came from), Swedish notes about parts
// that were not read, and images that still wait for the vision model. Indexing picks a
// reader by media type (core/extract/readers.hpp), runs the vision pass over the images,
// chunks the blocks and stores each chunk with its locator as `locator_json`.
//
// Every reader's blocks pass through a DocumentBuilder, so the builder is where a
// document's size is bounded: a file of millions of tiny paragraphs or slides costs far
// more per block than its text, and a long heading is copied into every block under it.
// Tables reach it through a TableGatherer, which bounds what a reader holds of a table
// before the builder sees its rows.
//
// Threads: plain values; a DocumentBuilder belongs to the one reader call that made it.
// Ownership: the caller owns the returned document; `finish_document` consumes the builder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"

namespace tavro {

// Where a block's text lies in its file.
struct Locator {
  // First and last line, counted from 1; when `paragraphs` is set, both are the
  // block's paragraph number instead.
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  std::optional<std::uint32_t> page;  // PDF page or slide, from 1; absent without pages
  bool paragraphs = false;            // the line numbers count builder paragraphs
  bool ocr = false;                   // recognised from an image
  bool vision = false;                // an image description by the vision model

  bool operator==(const Locator&) const = default;
};

// The locator as stored with a chunk: one compact JSON object with exactly the six keys
// in lexicographic order, `page` null when absent, e.g.
// {"line_end":3,"line_start":1,"ocr":false,"page":null,"paragraphs":false,"vision":false}
// (docs/formats/locator-json.md).
[[nodiscard]] std::string locator_json(const Locator& locator);

// What a block's text is. Only a heading carries a value, its level.
struct BlockKind {
  enum class Tag : std::uint8_t {
    Heading = 0,
    Paragraph = 1,
    ListItem = 2,
    TableRow = 3,
    Code = 4
  };

  Tag tag = Tag::Paragraph;
  std::uint8_t level = 0;  // 1..6 for headings the builder makes; 0 for the other tags

  static constexpr BlockKind Heading(std::uint8_t heading_level) {
    return BlockKind{Tag::Heading, heading_level};
  }
  static const BlockKind Paragraph;
  static const BlockKind ListItem;
  static const BlockKind TableRow;
  static const BlockKind Code;

  constexpr bool is_heading() const { return tag == Tag::Heading; }
  bool operator==(const BlockKind&) const = default;
};

inline constexpr BlockKind BlockKind::Paragraph{BlockKind::Tag::Paragraph, 0};
inline constexpr BlockKind BlockKind::ListItem{BlockKind::Tag::ListItem, 0};
inline constexpr BlockKind BlockKind::TableRow{BlockKind::Tag::TableRow, 0};
inline constexpr BlockKind BlockKind::Code{BlockKind::Tag::Code, 0};

// One unit of extracted text.
struct Block {
  // Never empty or all white space, except a Markdown code block without lines.
  std::string text;
  // The enclosing headings, outermost first; a heading's own text is the last element.
  std::vector<std::string> heading_path;
  Locator locator;
  BlockKind kind;

  bool operator==(const Block&) const = default;
};

// An image waiting for the vision pass.
struct DocumentImage {
  Bytes bytes;                        // the encoded image as sent to the vision model
  std::string media_type;             // e.g. "image/png"
  std::optional<std::uint32_t> page;  // page or slide, absent for other formats
  std::size_t after_block = 0;        // its description goes after this many blocks

  bool operator==(const DocumentImage&) const = default;
};

struct ExtractedDocument {
  std::string title;                  // first heading, else the fallback title
  std::vector<Block> blocks;          // reading order
  std::vector<std::string> notes;     // Swedish warnings; indexing does not store them
  std::vector<DocumentImage> images;  // for the vision pass

  bool operator==(const ExtractedDocument&) const = default;
};

// The reader contract: a reader takes the whole file and the fallback title (the file
// name without its last extension, decoded leniently; empty without a file name) and
// returns a document, possibly without blocks, or UnknownEncoding, ScannedPdf or
// Unreadable with a Swedish reason. Readers never throw.
using ExtractResult = std::expected<ExtractedDocument, ExtractError>;
using DocumentReader = ExtractResult (*)(ByteSpan bytes, std::string_view fallback_title);

// The fallback title of the file at `path`: its name without the last extension
// ("rapport.tar.gz" gives "rapport.tar", ".profil" stays whole), with bytes that are not
// UTF-8 replaced by U+FFFD; empty when the path has no file name.
[[nodiscard]] std::string fallback_title_for_path(const std::filesystem::path& path);

// The clean-up every reader applies to running text: runs of White_Space characters
// (no-break and narrow no-break spaces included) become one space, and leading and
// trailing white space goes. Empty when `text` held only white space.
[[nodiscard]] std::string normalize_whitespace(std::string_view text);

// One cell of a table row with the table column it stands in. A cell that spans
// several columns stands in its first; the columns it covers hold no cell of that row.
struct TableCell {
  std::string text;
  std::size_t column = 0;

  bool operator==(const TableCell&) const = default;
};

// A row's cells, their columns rising.
using TableGridRow = std::vector<TableCell>;

// The text of a data row under `header`: each non-empty cell, in order, as
// "Header: value" when the header row has a non-empty cell in the same column, else the
// bare value; joined with "; ". Both rows' cells are taken as they are.
[[nodiscard]] std::string labelled_table_row(const TableGridRow& header, const TableGridRow& row);

// The bounds every builder keeps. Past MAX_SEPARATE_BLOCKS blocks, a block of the same
// kind as the last one, under the same headings, on the same page and with the same
// locator flags joins it (an empty line between, the locator's end moved on) while the
// last one holds under MERGED_BLOCK_BYTES; nothing is lost. Headings and blocks of other
// kinds still stand alone, so past MAX_BLOCKS blocks, or once the blocks weigh more than
// MAX_DOCUMENT_BYTES (their texts, heading paths and the blocks themselves), the builder
// drops the rest and the document gets DOCUMENT_TOO_LARGE_NOTE. A document under the
// bounds reads as it always did.
inline constexpr std::size_t MAX_SEPARATE_BLOCKS = 1'000'000;
inline constexpr std::size_t MERGED_BLOCK_BYTES = 4'096;
inline constexpr std::size_t MAX_BLOCKS = 1'048'576;
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{128} << 20;
inline constexpr std::string_view DOCUMENT_TOO_LARGE_NOTE =
    "dokumentet är mycket stort; resten lästes inte";

// The processor time (of the reading thread) a reader may spend from the moment its
// builder is made. Documents are indexed one at a time, so a file whose shape costs a
// reader far more than its size would hold every file queued behind it: past the budget
// the builder counts as full, the reader ends with what it has read, and the document
// gets DOCUMENT_TOO_LARGE_NOTE. The clock is looked at where rows and blocks are pushed.
inline constexpr std::chrono::nanoseconds READ_TIME_BUDGET = std::chrono::seconds(30);

// How a table with one row of text reads: that row's non-empty cells joined with " | "
// (push_table's rule), or all its cells, the empty ones included (Word's).
enum class LoneRow : std::uint8_t { NonEmptyCells, AllCells };

// One open heading of a builder.
struct HeadingEntry {
  std::uint8_t level = 0;
  std::string text;

  bool operator==(const HeadingEntry&) const = default;
};

// Cleans text, keeps the heading stack, numbers blocks and flattens tables. Blocks made
// by push_heading, push_paragraph and push_table are numbered by paragraph (locator
// `paragraphs` set, line_start = line_end = the number). None of its operations fail:
// empty texts and tables are dropped without a trace, and blocks past the bounds above
// are joined or dropped as they say.
class DocumentBuilder {
 public:
  DocumentBuilder() : DocumentBuilder(READ_TIME_BUDGET) {}
  // A builder whose reader may spend `time_budget` of its thread's processor time from
  // now on (tests lower it).
  explicit DocumentBuilder(std::chrono::nanoseconds time_budget);

  // A heading: normalised (an empty text does nothing at all), level clamped to 1..6.
  // Closes every open heading of the same or a deeper level; the first heading pushed
  // becomes the title whatever its level.
  void push_heading(std::uint8_t level, std::string_view text);

  // A normalised paragraph; an empty one is dropped and uses no number.
  void push_paragraph(std::string_view text);

  // A block with the caller's kind and numbers, text stored as given (not normalised);
  // dropped when empty or all white space. Never touches the paragraph counter.
  void push_block(BlockKind kind, std::string text, std::uint32_t line_start,
                  std::uint32_t line_end, bool paragraphs);
  // A Code block of source lines, kept even when its text is empty (a Markdown fence
  // without lines).
  void push_code_block(std::string text, std::uint32_t line_start, std::uint32_t line_end);

  // A table as TableRow blocks. Cells are normalised and all-empty rows dropped. A lone
  // row becomes "a | b"; otherwise the first row is the header and each further row reads
  // "Header: value; Header: value", with the bare value under an empty or missing header
  // cell and empty cells left out.
  void push_table(const std::vector<std::vector<std::string>>& rows);
  // The same for rows whose cells may span columns: a value is labelled by the header
  // cell of its own column, so a merged cell does not shift the labels after it.
  void push_grid_table(const std::vector<TableGridRow>& rows,
                       LoneRow lone_row = LoneRow::NonEmptyCells);

  // Opens a level-2 section (a sheet, a slide) in the heading stack without a block,
  // a number or a title.
  void set_section_heading(std::string_view text);

  // ---- Page blocks (PDF pages) ----

  // A Paragraph block of one page: text stored as given (not normalised), `page` set,
  // `ocr` as given, line numbers 0 and `paragraphs` off; dropped when empty or all
  // white space. Never touches the paragraph counter.
  void push_page_block(std::uint32_t page, std::string text, bool ocr);

  // The document: the first heading as title, else `fallback_title`; no images. The
  // notes are `notes`, then DOCUMENT_TOO_LARGE_NOTE when blocks were dropped.
  [[nodiscard]] ExtractedDocument finish_document(std::string_view fallback_title,
                                                  std::vector<std::string> notes) &&;

  // True once a block was dropped for the bounds, or the time budget was spent: a
  // reader may stop walking its file, since nothing more would be kept.
  bool full() const { return full_; }
  // One step of reading, taken where rows and cells are pushed: past the time budget the
  // builder becomes full. Cheap enough for every cell; the clocks are read now and then.
  void check_time();
  // Keeps nothing pushed from now on, and the document gets DOCUMENT_TOO_LARGE_NOTE: for
  // a reader whose own structure outgrew what any document could keep.
  void drop_rest() { full_ = true; }

  // Steps for readers whose headings, numbers and titles follow rules of their own (the
  // office, legacy Office, HTML, e-mail and RTF readers).
  // Raises the paragraph counter and returns the new number, for a block pushed with
  // push_block.
  std::uint32_t take_paragraph_number() { return ++paragraph_counter_; }
  // The title, unless one is set already.
  void set_title_if_unset(std::string_view text);
  // The title, whatever was set before; headings pushed afterwards no longer set it.
  void replace_title(std::string_view text);
  // Closes every open heading of `level` or deeper and opens (level, text), the text as
  // given; no block, no number, no title.
  void push_heading_entry(std::uint8_t level, std::string text);
  // Sets `page` on every block from index `first_block` on.
  void set_page_from(std::size_t first_block, std::uint32_t page);

  const std::vector<Block>& blocks() const { return blocks_; }
  const std::vector<HeadingEntry>& heading_stack() const { return heading_stack_; }
  const std::optional<std::string>& title() const { return title_; }
  std::uint32_t paragraph_counter() const { return paragraph_counter_; }

 private:
  void push_numbered(BlockKind kind, std::string text);
  void open_heading(std::uint8_t level, std::string text);
  // Every block enters here, where the bounds are kept.
  void append(BlockKind kind, std::string text, const Locator& locator);
  bool joins_last(BlockKind kind, const Locator& locator) const;

  std::vector<Block> blocks_;
  std::size_t weight_ = 0;  // what the blocks hold, as MAX_DOCUMENT_BYTES counts it
  bool full_ = false;
  // The time budget: the thread's processor time may reach `time_limit_ns_`; the
  // processor clock (a system call) is read only once the cheap coarse clock shows
  // enough time has passed since the last look, and that clock only every few steps.
  std::int64_t time_limit_ns_ = 0;
  std::int64_t next_look_ns_ = 0;  // coarse monotonic time of the next look
  std::uint32_t steps_ = 0;
  std::vector<HeadingEntry> heading_stack_;  // levels strictly rising, outermost first
  std::optional<std::string> title_;
  std::uint32_t paragraph_counter_ = 0;  // number of the last numbered block
};

// What a table being read may hold before its rows go to the builder as they end, and
// how many cells with text one of its rows may have. A table that holds less reads as
// push_grid_table reads it; a larger one gives the same rows, but a block a reader
// pushes inside the table then lands among them rather than before them. A row with
// more cells is cut there, and the builder drops the rest: no real table is that wide,
// and each cell costs many times its text.
inline constexpr std::size_t MAX_HELD_TABLE_BYTES = std::size_t{8} << 20;
inline constexpr std::size_t MAX_TABLE_ROW_CELLS = 262'144;

// A table read cell by cell into a builder, flattened as push_grid_table flattens one,
// without ever holding more than the bounds above: empty cells and rows without text
// cost nothing, and once the builder is full nothing is held at all.
class TableGatherer {
 public:
  explicit TableGatherer(DocumentBuilder& builder, LoneRow lone_row = LoneRow::NonEmptyCells)
      : builder_(builder), lone_row_(lone_row) {}

  // A cell of the open row, its text normalised, in `column` (columns rise along a row);
  // without one, in its place among the row's cells.
  void add_cell(std::string_view text, std::size_t column);
  void add_cell(std::string_view text);
  // Forgets the open row (one that was never ended).
  void drop_row();
  // Ends the open row.
  void end_row();
  // The open row's cells stand in `columns`, one for each of its cells, the empty ones
  // included: for a format that says where a row's cells begin only after them.
  void place_row(const std::vector<std::size_t>& columns);
  // From now on, and for the rows held, a cell stands in the column of its place in its
  // row: for a table some of whose rows do not say where their cells begin.
  void place_by_order();
  // The rows held become blocks, and the next row starts a new table; an open row stays
  // open.
  void end_table();

  // Cells in the open row, the empty ones included.
  std::size_t open_cells() const { return row_.count; }

 private:
  struct Row {
    TableGridRow cells;               // the cells with text
    std::vector<std::size_t> places;  // each one's place among all the row's cells
    std::size_t count = 0;            // all the row's cells
    std::size_t text_bytes = 0;       // what the cells' texts hold outside them
    std::size_t weight() const;       // what the row holds outside itself
  };

  void flatten(Row row);
  std::string lone_row_text(const Row& row) const;
  void push_row_block(std::string text);

  DocumentBuilder& builder_;
  LoneRow lone_row_;
  Row row_;                // the open row
  std::vector<Row> held_;  // rows of text not yet flattened, in order
  std::size_t held_bytes_ = 0;
  bool streaming_ = false;  // past MAX_HELD_TABLE_BYTES: rows flattened as they end
  bool by_order_ = false;
  std::optional<Row> header_;  // the first row of text flattened
  bool labelled_ = false;      // a row was flattened under the header
};

}  // namespace tavro
