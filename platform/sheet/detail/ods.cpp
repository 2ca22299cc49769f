// ODS: content.xml's tables, hidden when their automatic table style says
// display="false"; rows and cells with their repeats kept as runs; float, percentage and
// currency as numbers, dates and times as their ISO texts, booleans, and strings from
// the cell's paragraphs without annotations.
#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "platform/sheet/detail/backend.hpp"
#include "platform/sheet/detail/cells.hpp"
#include "platform/sheet/detail/package.hpp"

namespace tavro::platform::detail {
namespace {

// One text:s may stand for many spaces; more than this says nothing more.
constexpr std::uint64_t MAX_SPACES = 50;

std::uint64_t repeat_of(const XmlEvent& event, std::string_view local) {
  const auto text = attribute(event, local);
  std::uint64_t value = 1;
  if (!text ||
      std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc() ||
      value == 0) {
    return 1;
  }
  return value;
}

class OdsWorkbook final : public WorkbookBackend {
 public:
  OdsWorkbook(std::string content, const WorkbookLimits& limits)
      : content_(std::move(content)), limits_(limits) {}

  std::string_view format() const override { return "ODS"; }

  // The sheet list: the top-level tables and the hidden table styles before them.
  bool load() {
    std::unordered_set<std::string> hidden_styles;
    std::optional<std::string> style;  // the table style being read
    std::size_t table_depth = 0;
    bool spreadsheet = false;
    const auto ok = each_event(content_, [&](const XmlEvent& event) {
      const auto name = local_name(event.name);
      if (is_element(event)) {
        if (name == "spreadsheet") {
          spreadsheet = true;
        } else if (name == "style" && attribute(event, "family") == "table") {
          style = attribute(event, "name");
          if (event.kind == XmlEventKind::EmptyElement) style.reset();
        } else if (name == "table-properties" && style && attribute(event, "display") == "false") {
          hidden_styles.insert(*style);
        } else if (name == "table" && event.kind == XmlEventKind::StartElement) {
          if (table_depth++ == 0) {
            SheetInfo info;
            info.name = attribute(event, "name").value_or("");
            if (const auto s = attribute(event, "style-name"); s && hidden_styles.contains(*s)) {
              info.visibility = SheetVisibility::Hidden;
            }
            sheets.push_back(std::move(info));
          }
        }
      } else if (event.kind == XmlEventKind::EndElement) {
        if (name == "style") style.reset();
        if (name == "table" && table_depth > 0) --table_depth;
      }
      return true;
    });
    // Tables nested past the XML reader's limit would leave the sheet they lie in without
    // an end, and so without cells; the workbook fails as a text document's would.
    if (spreadsheet && !ok && ok.error().too_deep) failure = ok.error().message;
    // A text document or a presentation is not a workbook, whatever its name says.
    return spreadsheet && (ok.has_value() || !sheets.empty() || failure);
  }

  std::expected<SheetRange, std::string> range(std::size_t index) override {
    if (!read_) read_all();
    if (index >= ranges_.size()) return SheetRange{};
    return std::move(ranges_[index]);
  }

 private:
  struct Cell {
    std::uint64_t repeat = 1;
    CellValue value;
    std::string text;  // paragraphs so far
    std::size_t paragraphs = 0;
    bool is_string = false;
  };

  // Every table in one pass; the cells of each go into their own range.
  void read_all() {
    read_ = true;
    std::optional<SheetCells> cells;
    std::size_t table_depth = 0;
    std::uint64_t row = 0;
    std::uint64_t row_repeat = 1;
    std::uint64_t column = 0;
    std::vector<CellRun> row_cells;
    bool in_row = false;
    std::optional<Cell> cell;
    std::size_t annotation = 0;
    bool in_paragraph = false;
    const auto end_table = [&] {
      ranges_.push_back(std::move(*cells).finish());
      cells.reset();
    };
    (void)each_event(content_, [&](const XmlEvent& event) {
      const auto name = local_name(event.name);
      const bool start = event.kind == XmlEventKind::StartElement;
      const bool element = is_element(event);
      if (name == "table") {
        if (start && table_depth++ == 0) {
          cells.emplace(limits_);
          row = 0;
        } else if (event.kind == XmlEventKind::EndElement && table_depth > 0 &&
                   --table_depth == 0) {
          end_table();
        }
        return true;
      }
      if (table_depth != 1 || !cells) return true;
      if (name == "table-row") {
        if (element) {
          row_repeat = repeat_of(event, "number-rows-repeated");
          column = 0;
          row_cells.clear();
          in_row = true;
        }
        if (event.kind != XmlEventKind::StartElement) {
          // The row ends (or was empty): its cells for every repeat, then the next row.
          if (!cells->stopped())
            (void)cells->add_rows(clamp(row), row_repeat, std::move(row_cells));
          row_cells.clear();
          row = std::min<std::uint64_t>(row + row_repeat, SHEET_MAX_ROWS);
          in_row = false;
        }
        return true;
      }
      if (!in_row) return true;
      if (name == "table-cell" || name == "covered-table-cell") {
        if (element) {
          cell.emplace();
          cell->repeat = repeat_of(event, "number-columns-repeated");
          start_cell(event, *cell);
        }
        if (event.kind != XmlEventKind::StartElement && cell) {
          end_cell(*cell, column, row_cells);
          column = std::min<std::uint64_t>(column + cell->repeat, SHEET_MAX_COLUMNS);
          cell.reset();
        }
        return true;
      }
      if (!cell) return true;
      if (name == "annotation") {
        if (start) ++annotation;
        if (event.kind == XmlEventKind::EndElement && annotation > 0) --annotation;
        return true;
      }
      if (annotation > 0) return true;
      if (name == "p" || name == "h") {
        if (start) {
          if (cell->paragraphs++ > 0) cell->text += '\n';
          in_paragraph = true;
        } else if (event.kind == XmlEventKind::EmptyElement) {
          if (cell->paragraphs++ > 0) cell->text += '\n';
        } else {
          in_paragraph = false;
        }
        return true;
      }
      if (!in_paragraph) return true;
      if (name == "s" && element) {
        cell->text.append(std::min(repeat_of(event, "c"), MAX_SPACES), ' ');
      } else if ((name == "tab" || name == "line-break") && element) {
        cell->text += ' ';
      } else if (event.kind == XmlEventKind::Text) {
        cell->text += normalize_line_ends(event.name);
      } else if (event.kind == XmlEventKind::EntityReference) {
        if (const auto text = predefined_entity(event.name)) cell->text += *text;
      }
      return true;
    });
    if (cells) end_table();  // a table the input left open
  }

  static std::uint32_t clamp(std::uint64_t position) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(position, SHEET_MAX_ROWS));
  }

  static void start_cell(const XmlEvent& event, Cell& cell) {
    // A formula's error keeps a string type for older readers; LibreOffice marks it
    // with a second value-type (its calcext namespace). Its text ("#DIV/0!") is no value.
    for (const auto& attr : event.attributes) {
      if (local_name(attr.key) == "value-type" && attr.raw_value == "error") {
        cell.value = CellError{};
        return;
      }
    }
    const auto type = attribute(event, "value-type");
    if (!type || *type == "string") {
      cell.is_string = true;
    } else if (*type == "float" || *type == "percentage" || *type == "currency") {
      if (const auto v = attribute(event, "value")) {
        if (const auto number = parse_double(*v)) cell.value = *number;
      }
    } else if (*type == "date") {
      if (auto v = attribute(event, "date-value")) cell.value = CellDateTimeIso{std::move(*v)};
    } else if (*type == "time") {
      if (auto v = attribute(event, "time-value")) cell.value = CellDurationIso{std::move(*v)};
    } else if (*type == "boolean") {
      const auto v = attribute(event, "boolean-value");
      cell.value = v == "true" || v == "1";
    }
  }

  static void end_cell(Cell& cell, std::uint64_t column, std::vector<CellRun>& row_cells) {
    if (cell.is_string && !cell.text.empty()) cell.value = std::move(cell.text);
    if (std::holds_alternative<std::monostate>(cell.value) || column >= SHEET_MAX_COLUMNS) return;
    const auto count = std::min<std::uint64_t>(cell.repeat, SHEET_MAX_COLUMNS - column);
    row_cells.push_back(CellRun{static_cast<std::uint32_t>(column),
                                static_cast<std::uint32_t>(count), std::move(cell.value)});
  }

  std::string content_;
  const WorkbookLimits limits_;  // a copy: the caller's may be gone
  bool read_ = false;
  std::vector<SheetRange> ranges_;
};

}  // namespace

Opened open_ods(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits) {
  auto package = SheetPackage::open(bytes, limits);
  if (!package) return nullptr;
  auto content = package->read("content.xml");
  if (!content || !*content) return nullptr;
  auto workbook = std::make_unique<OdsWorkbook>(std::move(**content), limits);
  if (!workbook->load()) return nullptr;
  return workbook;
}

}  // namespace tavro::platform::detail
