// Pieces of state the office readers' walks over XML share: a subtree left out by the
// name of its root, and the tables of a part, where only the outermost table makes
// rows and a nested table's text goes into the outer cell.
//
// Threads: plain values owned by one reader call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/extract/document.hpp"
#include "platform/xml/reader.hpp"

namespace tavro {

// Calls `on_event` with every event of `xml` up to the end of input; fails with the
// tokenizer's error, after every event before it was delivered. An `on_event` that
// returns a bool ends the walk, as at the end of input, by returning false.
template <class OnEvent>
std::expected<void, platform::XmlError> walk_xml(std::string_view xml, OnEvent&& on_event) {
  platform::XmlReader reader(xml);
  for (;;) {
    auto event = reader.next();
    if (!event) return std::unexpected(std::move(event.error()));
    if (event->kind == platform::XmlEventKind::EndOfInput) return {};
    if constexpr (std::is_same_v<std::invoke_result_t<OnEvent&, const platform::XmlEvent&>, bool>) {
      if (!on_event(*event)) return {};
    } else {
      on_event(*event);
    }
  }
}

// True for start and empty elements, the events whose attributes a walk reads.
[[nodiscard]] bool is_element(const platform::XmlEvent& event);

// Everything inside an element of one local name (its start and end included).
class SkippedElement {
 public:
  explicit SkippedElement(std::string_view local_name) : local_name_(local_name) {}
  // True when the walk must ignore `event`.
  [[nodiscard]] bool skips(const platform::XmlEvent& event);

 private:
  std::string_view local_name_;
  std::size_t depth_ = 0;
};

// The outermost table's rows go into `builder` as the table is read (TableGatherer);
// without a builder, the tables are only followed, for a part whose tables are not read.
class TableRows {
 public:
  explicit TableRows(DocumentBuilder* builder, LoneRow lone_row = LoneRow::NonEmptyCells);

  void open_table();
  void open_row();
  void open_cell();
  // The open cell spans `columns` columns of the table (at least one).
  void span_cell(std::uint64_t columns);
  // The open row leaves `columns` columns without a cell: before its first cell, or
  // where a cell covered by a merged one stands.
  void skip_columns(std::uint64_t columns);
  // Paragraph text for the open cell, after a space when the cell holds text already.
  void add_to_cell(std::string_view text);
  // The cell, white space normalised, appended to the row.
  void close_cell();
  void close_row();
  // The outermost table's last rows go to the builder when it closes.
  void close_table();

  [[nodiscard]] bool in_table() const { return depth_ > 0; }

 private:
  std::size_t depth_ = 0;
  std::optional<TableGatherer> table_;
  std::string cell_;
  std::uint64_t next_column_ = 0;   // where the open row's next cell stands
  std::uint64_t cell_columns_ = 1;  // columns the open cell spans
};

}  // namespace tavro
