/*
 * Tracks walk state for the XML parts of office packages. SkippedElement counts nested starts and
 * ends of one local name, so everything between them is ignored. TableRows follows table nesting:
 * only depth one opens rows and cells, while text from deeper tables still lands in the open cell.
 * Each cell has a column position that advances by the cell's span, and the gatherer, when there
 * is one, receives the cells and row ends.
 */
#include "core/extract/office_package_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/extract/document.hpp"
#include "core/extract/office_package.hpp"

namespace tavro {

bool is_element(const platform::XmlEvent& event) {
  return event.kind == platform::XmlEventKind::StartElement ||
         event.kind == platform::XmlEventKind::EmptyElement;
}

bool SkippedElement::skips(const platform::XmlEvent& event) {
  const bool named = (event.kind == platform::XmlEventKind::StartElement ||
                      event.kind == platform::XmlEventKind::EndElement) &&
                     xml_local_name(event.name) == local_name_;
  // A start of the name deepens the skip and an end of it makes it shallower. Both are skipped
  // themselves, and any other event is skipped only while inside.
  if (named && event.kind == platform::XmlEventKind::StartElement) {
    ++depth_;
    return true;
  }
  if (named) {
    if (depth_ > 0) --depth_;
    return true;
  }
  return depth_ > 0;
}

TableRows::TableRows(DocumentBuilder* builder, LoneRow lone_row) {
  if (builder) table_.emplace(*builder, lone_row);
}

void TableRows::open_table() { ++depth_; }

void TableRows::open_row() {
  if (depth_ != 1) return;
  if (table_) table_->drop_row();
  // Each row at depth one starts counting cells from column zero.
  next_column_ = 0;
}

void TableRows::open_cell() {
  if (depth_ != 1) return;
  cell_.clear();
  cell_columns_ = 1;
}

void TableRows::span_cell(std::uint64_t columns) {
  // A span of zero is raised to one, so every cell advances the column by at least one.
  if (depth_ == 1) cell_columns_ = std::max<std::uint64_t>(columns, 1);
}

void TableRows::skip_columns(std::uint64_t columns) {
  // Columns are only counted, never filled, so a hostile span costs nothing; the sum
  // saturates rather than wrap.
  constexpr std::uint64_t LIMIT = UINT64_MAX / 2;
  if (depth_ == 1) next_column_ = columns > LIMIT - next_column_ ? LIMIT : next_column_ + columns;
}

void TableRows::add_to_cell(std::string_view text) {
  // This is not gated on depth, so a nested table's paragraph text joins the outer table's open
  // cell.
  if (!cell_.empty()) cell_ += ' ';
  cell_ += text;
}

void TableRows::close_cell() {
  if (depth_ != 1) return;
  const std::string cell = std::exchange(cell_, {});
  if (table_) table_->add_cell(cell, next_column_);
  // The span also resets to one for the next cell. Example: a cell spanning 3 that stands at
  // column 2 leaves next_column_ at 5.
  skip_columns(std::exchange(cell_columns_, 1));
}

void TableRows::close_row() {
  if (depth_ == 1 && table_) table_->end_row();
}

void TableRows::close_table() {
  if (depth_ == 0) return;
  // Only the close that returns to depth zero ends the gathered table; closes of nested tables
  // just unwind.
  if (--depth_ == 0 && table_) table_->end_table();
}

}  // namespace tavro
