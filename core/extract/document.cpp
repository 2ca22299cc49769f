/*
 * Turns extracted text into blocks, each carrying the heading path open when it was added, and
 * stops taking blocks once a limit is reached: the block count, the byte weight or the thread's
 * processor time. When one is reached, full_ is set, later pushes are dropped, and finish_document
 * adds a note. Headings pop the heading stack down to their level. Past MAX_SEPARATE_BLOCKS, a
 * block joins the last one when their kind, locator flags and heading path match. TableGatherer
 * holds a table's rows up to a byte limit, then streams them; the first row labels the cells of
 * the rows after it.
 */
#include "core/extract/document.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "core/unicode.hpp"

namespace tavro {
namespace {

void append_number(std::string& out, std::uint32_t value) {
  char buffer[16];
  // A uint32_t has at most 10 digits, so the 16-byte buffer always suffices, and result.ptr marks
  // the end of the digits.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// The bytes a string holds outside itself.
std::size_t heap_bytes(const std::string& text) {
  // A default string's capacity is what the implementation holds in place; anything larger lives
  // on the heap, counted with its terminator.
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

// What a block costs as MAX_DOCUMENT_BYTES counts it: itself, its text and its copy of
// the heading path.
std::size_t block_weight(const Block& block) {
  // The heading path's capacity is counted rather than its size, since its slots are allocated
  // whether used or not.
  std::size_t weight = sizeof(Block) + heap_bytes(block.text) +
                       block.heading_path.capacity() * sizeof(std::string);
  for (const auto& heading : block.heading_path) weight += heap_bytes(heading);
  return weight;
}

// The time budget's clocks. The coarse monotonic clock costs next to nothing; the
// thread's processor clock is a system call, read at most once per LOOK_INTERVAL_NS.
constexpr std::uint32_t STEPS_PER_LOOK = 16;
// Ten milliseconds: together with STEPS_PER_LOOK, the processor clock is read at most once per 16
// steps and once per interval.
constexpr std::int64_t LOOK_INTERVAL_NS = 10'000'000;

std::int64_t clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  // Nanoseconds in an int64_t reach about 292 years, so neither clock overflows here.
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// Keys are written in alphabetical order; an unset page is written as null, e.g.
// {"line_end":3,"line_start":1,"ocr":false,"page":null,"paragraphs":true,"vision":false}.
std::string locator_json(const Locator& locator) {
  std::string out = "{\"line_end\":";
  append_number(out, locator.line_end);
  out += ",\"line_start\":";
  append_number(out, locator.line_start);
  out += ",\"ocr\":";
  append_bool(out, locator.ocr);
  out += ",\"page\":";
  if (locator.page) {
    append_number(out, *locator.page);
  } else {
    out += "null";
  }
  out += ",\"paragraphs\":";
  append_bool(out, locator.paragraphs);
  out += ",\"vision\":";
  append_bool(out, locator.vision);
  out += '}';
  return out;
}

std::string fallback_title_for_path(const std::filesystem::path& path) {
  // Only the file name's last extension is dropped: "/a/report.final.pdf" gives "report.final".
  return decode_utf8_lossy(std::string_view(path.filename().stem().native()));
}

std::string normalize_whitespace(std::string_view text) {
  // No-break and narrow no-break spaces have the White_Space property, so splitting at
  // White_Space turns them into plain spaces as well.
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto b = static_cast<unsigned char>(text[pos]);
    bool space = false;
    if (b < 0x80) {
      ++pos;
      space = is_white_space(b);
    } else {
      // next_code_point moves pos past the whole code point, so start..pos is the code point's
      // bytes.
      space = is_white_space(next_code_point(text, pos));
    }
    if (space) {
      // A run of blanks becomes one pending space, which is written only before the next
      // non-blank, so leading and trailing blanks vanish: "  a \t b  " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
    }
    out.append(text.substr(start, pos - start));
  }
  return out;
}

DocumentBuilder::DocumentBuilder(std::chrono::nanoseconds time_budget)
    : next_look_ns_(clock_ns(CLOCK_MONOTONIC_COARSE)) {
  const std::int64_t used = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  // A negative budget counts as zero, and the limit saturates at the int64_t maximum rather than
  // overflowing.
  const std::int64_t budget = std::max<std::int64_t>(time_budget.count(), 0);
  time_limit_ns_ = budget > std::numeric_limits<std::int64_t>::max() - used
                       ? std::numeric_limits<std::int64_t>::max()
                       : used + budget;
}

void DocumentBuilder::check_time() {
  // Once full, the clocks are no longer read; the step counter still advances.
  if (++steps_ % STEPS_PER_LOOK != 0 || full_) return;
  const std::int64_t now = clock_ns(CLOCK_MONOTONIC_COARSE);
  if (now < next_look_ns_) return;
  next_look_ns_ = now + LOOK_INTERVAL_NS;
  if (clock_ns(CLOCK_THREAD_CPUTIME_ID) > time_limit_ns_) full_ = true;
}

void DocumentBuilder::push_heading(std::uint8_t level, std::string_view text) {
  std::string clean = normalize_whitespace(text);
  if (clean.empty()) return;
  // Levels 0 or above 6 are clamped, and the first non-empty heading becomes the title unless one
  // is already set.
  const std::uint8_t clamped = std::clamp<std::uint8_t>(level, 1, 6);
  open_heading(clamped, clean);
  if (!title_) title_ = clean;
  push_numbered(BlockKind::Heading(clamped), std::move(clean));
}

void DocumentBuilder::push_paragraph(std::string_view text) {
  std::string clean = normalize_whitespace(text);
  if (clean.empty()) return;
  push_numbered(BlockKind::Paragraph, std::move(clean));
}

void DocumentBuilder::push_block(BlockKind kind, std::string text, std::uint32_t line_start,
                                 std::uint32_t line_end, bool paragraphs) {
  // Text that is only blanks is dropped, but kept text is stored as given, not normalized.
  if (trim_white_space(text).empty()) return;
  append(kind, std::move(text), Locator{line_start, line_end, std::nullopt, paragraphs, false, false});
}

void DocumentBuilder::push_code_block(std::string text, std::uint32_t line_start,
                                      std::uint32_t line_end) {
  // Code keeps its blanks and is pushed even when empty.
  append(BlockKind::Code, std::move(text),
         Locator{line_start, line_end, std::nullopt, false, false, false});
}

void DocumentBuilder::push_page_block(std::uint32_t page, std::string text, bool ocr) {
  if (trim_white_space(text).empty()) return;
  append(BlockKind::Paragraph, std::move(text), Locator{0, 0, page, false, ocr, false});
}

// Each non-empty cell is prefixed by the header text in its column, and cells are joined by "; ":
// header {0:"Name",1:"Age"}, row {0:"Ann",1:"30"} gives "Name: Ann; Age: 30".
std::string labelled_table_row(const TableGridRow& header, const TableGridRow& row) {
  std::string text;
  auto label = header.begin();
  for (const auto& cell : row) {
    if (cell.text.empty()) continue;
    if (!text.empty()) text += "; ";
    // Both rows' columns rise, so the header is searched from the last label on. The
    // next header cell is most often the one; else it is looked up by column, so a row
    // whose cells stand far along a wide header costs no walk over the cells before.
    if (label != header.end() && label->column < cell.column && ++label != header.end() &&
        label->column < cell.column) {
      // The search starts at the current label, since columns before it are already passed.
      label = std::ranges::lower_bound(label, header.end(), cell.column, {}, &TableCell::column);
    }
    if (label != header.end() && label->column == cell.column && !label->text.empty()) {
      text += label->text;
      text += ": ";
    }
    text += cell.text;
  }
  return text;
}

void DocumentBuilder::push_table(const std::vector<std::vector<std::string>>& rows) {
  TableGatherer table(*this);
  for (const auto& row : rows) {
    for (const auto& cell : row) table.add_cell(cell);
    table.end_row();
  }
  table.end_table();
}

void DocumentBuilder::push_grid_table(const std::vector<TableGridRow>& rows, LoneRow lone_row) {
  TableGatherer table(*this, lone_row);
  for (const auto& row : rows) {
    for (const auto& cell : row) table.add_cell(cell.text, cell.column);
    table.end_row();
  }
  table.end_table();
}

void DocumentBuilder::set_section_heading(std::string_view text) {
  // Changes the heading path of later blocks without adding a block or counting a paragraph.
  open_heading(2, normalize_whitespace(text));
}

ExtractedDocument DocumentBuilder::finish_document(std::string_view fallback_title,
                                                   std::vector<std::string> notes) && {
  ExtractedDocument document;
  document.title = title_ ? std::move(*title_) : std::string(fallback_title);
  document.blocks = std::move(blocks_);
  document.notes = std::move(notes);
  // The note is added once, however many pushes were dropped.
  if (full_) document.notes.emplace_back(DOCUMENT_TOO_LARGE_NOTE);
  return document;
}

void DocumentBuilder::set_title_if_unset(std::string_view text) {
  if (!title_) title_ = std::string(text);
}

void DocumentBuilder::replace_title(std::string_view text) { title_ = std::string(text); }

void DocumentBuilder::push_heading_entry(std::uint8_t level, std::string text) {
  open_heading(level, std::move(text));
}

void DocumentBuilder::set_page_from(std::size_t first_block, std::uint32_t page) {
  // Blocks merged into an earlier block keep that block's page, since only blocks from first_block
  // on are changed.
  for (std::size_t i = first_block; i < blocks_.size(); ++i) blocks_[i].locator.page = page;
}

void DocumentBuilder::push_numbered(BlockKind kind, std::string text) {
  // Headings, paragraphs and table rows share one counter, stored as both line_start and line_end.
  ++paragraph_counter_;
  push_block(kind, std::move(text), paragraph_counter_, paragraph_counter_, true);
}

bool DocumentBuilder::joins_last(BlockKind kind, const Locator& locator) const {
  // Headings never merge, and nothing merges until MAX_SEPARATE_BLOCKS separate blocks exist.
  if (blocks_.size() <= MAX_SEPARATE_BLOCKS || kind.is_heading()) return false;
  const Block& last = blocks_.back();
  if (last.kind != kind || last.text.size() >= MERGED_BLOCK_BYTES) return false;
  const Locator& a = last.locator;
  if (a.page != locator.page || a.paragraphs != locator.paragraphs || a.ocr != locator.ocr ||
      a.vision != locator.vision) {
    return false;
  }
  if (last.heading_path.size() != heading_stack_.size()) return false;
  for (std::size_t i = 0; i < heading_stack_.size(); ++i) {
    if (last.heading_path[i] != heading_stack_[i].text) return false;
  }
  return true;
}

void DocumentBuilder::append(BlockKind kind, std::string text, const Locator& locator) {
  check_time();
  if (full_) return;
  if (joins_last(kind, locator)) {
    Block& last = blocks_.back();
    // The 2 bytes are the "\n\n" that separates joined texts.
    const std::size_t size = last.text.size() + 2 + text.size();
    // The limit is checked before anything changes, so a refused join leaves the last block as it
    // was.
    if (weight_ + size - last.text.size() > MAX_DOCUMENT_BYTES) {
      full_ = true;
      return;
    }
    // The old heap bytes are swapped for the new ones, which may have grown through the reserve.
    weight_ -= heap_bytes(last.text);
    // Room for the whole shared block at once, rather than a copy at every doubling.
    if (size > last.text.capacity()) last.text.reserve(std::max(size, MERGED_BLOCK_BYTES));
    last.text += "\n\n";
    last.text += text;
    weight_ += heap_bytes(last.text);
    // The joined block spans from its first part's line_start to the newest part's line_end.
    last.locator.line_end = locator.line_end;
    return;
  }
  Block block{std::move(text), {}, locator, kind};
  block.heading_path.reserve(heading_stack_.size());
  for (const auto& entry : heading_stack_) block.heading_path.push_back(entry.text);
  const std::size_t weight = block_weight(block);
  // Reaching either limit sets full_, so no later block is taken, however small.
  if (blocks_.size() >= MAX_BLOCKS || weight_ + weight > MAX_DOCUMENT_BYTES) {
    full_ = true;
    return;
  }
  weight_ += weight;
  blocks_.push_back(std::move(block));
}

std::size_t TableGatherer::Row::weight() const {
  return cells.capacity() * sizeof(TableCell) + places.capacity() * sizeof(std::size_t) +
         text_bytes;
}

// Without an explicit column, a cell's column is its position in the row.
void TableGatherer::add_cell(std::string_view text) { add_cell(text, row_.count); }

void TableGatherer::add_cell(std::string_view text, std::size_t column) {
  builder_.check_time();
  if (builder_.full()) return;
  // Empty cells still use a place, so lone_row_text can show the gap.
  const std::size_t place = row_.count++;
  std::string clean = normalize_whitespace(text);
  // An empty cell only takes its place: its column is known from the others'.
  if (clean.empty()) return;
  // The row already holds MAX_TABLE_ROW_CELLS non-empty cells.
  if (row_.cells.size() == MAX_TABLE_ROW_CELLS) {
    // No document could keep this row: the table ends with it, and so does the document.
    end_row();
    end_table();
    builder_.drop_rest();
    return;
  }
  row_.text_bytes += heap_bytes(clean);
  // Once the table is placed by order, a cell's column is its place, whatever column was given.
  row_.cells.push_back(TableCell{std::move(clean), by_order_ ? place : column});
  row_.places.push_back(place);
}

void TableGatherer::drop_row() { row_ = Row{}; }

void TableGatherer::place_row(const std::vector<std::size_t>& columns) {
  if (by_order_) return;
  for (std::size_t i = 0; i < row_.cells.size(); ++i) {
    // Places past the end of columns keep the column they were given.
    if (row_.places[i] < columns.size()) row_.cells[i].column = columns[row_.places[i]];
  }
}

void TableGatherer::place_by_order() {
  // Called at every row end of such a table: the rows held were placed when it was first
  // called, and every cell added since stands by its place already.
  if (by_order_) return;
  by_order_ = true;
  const auto by_place = [](Row& row) {
    for (std::size_t i = 0; i < row.cells.size(); ++i) row.cells[i].column = row.places[i];
  };
  by_place(row_);
  for (Row& row : held_) by_place(row);
  if (header_) by_place(*header_);
}

void TableGatherer::end_row() {
  builder_.check_time();
  // row_ is reset even when the row is dropped, so the next row starts empty.
  Row row = std::exchange(row_, Row{});
  if (row.cells.empty() || builder_.full()) return;
  if (streaming_) {
    flatten(std::move(row));
    return;
  }
  held_bytes_ += row.weight();
  held_.push_back(std::move(row));
  // The vector's slots count as well as the rows; past the limit, the held rows are flushed in
  // order, the first becoming the header.
  if (held_bytes_ + held_.capacity() * sizeof(Row) > MAX_HELD_TABLE_BYTES) {
    // From here on the rows become blocks as they end.
    streaming_ = true;
    for (Row& held : held_) flatten(std::move(held));
    held_ = {};
    held_bytes_ = 0;
  }
}

void TableGatherer::end_table() {
  for (Row& row : held_) flatten(std::move(row));
  // A header with no rows under it is pushed as a plain row.
  if (header_ && !labelled_) push_row_block(lone_row_text(*header_));
  // Every field is reset, so the same gatherer can take another table.
  held_ = {};
  held_bytes_ = 0;
  streaming_ = false;
  by_order_ = false;
  header_.reset();
  labelled_ = false;
}

void TableGatherer::flatten(Row row) {
  // The first row is kept as the header and is not pushed as a block of its own.
  if (!header_) {
    header_ = std::move(row);
    return;
  }
  labelled_ = true;
  push_row_block(labelled_table_row(header_->cells, row.cells));
}

std::string TableGatherer::lone_row_text(const Row& row) const {
  std::string text;
  // NonEmptyCells joins only cells with text; otherwise every place is shown: places 0 "a" and 2
  // "c" of 3 give "a |  | c".
  if (lone_row_ == LoneRow::NonEmptyCells) {
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      if (i > 0) text += " | ";
      text += row.cells[i].text;
    }
    return text;
  }
  std::size_t next = 0;
  for (std::size_t place = 0; place < row.count; ++place) {
    if (place > 0) text += " | ";
    if (next < row.cells.size() && row.places[next] == place) text += row.cells[next++].text;
  }
  return text;
}

void TableGatherer::push_row_block(std::string text) {
  const std::uint32_t number = builder_.take_paragraph_number();
  builder_.push_block(BlockKind::TableRow, std::move(text), number, number, true);
}

void DocumentBuilder::open_heading(std::uint8_t level, std::string text) {
  while (!heading_stack_.empty() && heading_stack_.back().level >= level) heading_stack_.pop_back();
  heading_stack_.push_back(HeadingEntry{level, std::move(text)});
}

}  // namespace tavro
