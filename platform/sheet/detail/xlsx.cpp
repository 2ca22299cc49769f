// XLSX: xl/workbook.xml (sheets, their state and relationship, date1904), its
// relationships, the shared strings (the text of every run, phonetic runs left out), the
// number formats of the cell styles, and each sheet's cells.
#include <charconv>

#include "platform/sheet/detail/backend.hpp"
#include "platform/sheet/detail/binary.hpp"
#include "platform/sheet/detail/cells.hpp"
#include "platform/sheet/detail/number_format.hpp"
#include "platform/sheet/detail/package.hpp"
#include "platform/sheet/detail/shared_strings.hpp"

namespace tavro::platform::detail {
namespace {

// Collects the text inside `t` elements of one string item, skipping phonetic runs.
class RunText {
 public:
  // Phonetic runs are counted rather than flagged, so nested rPh elements are handled, and the
  // guard ignores a stray end tag. Text is kept only inside t and outside every phonetic run. An
  // entity reference that is neither predefined nor a character reference is dropped.
  void on_event(const XmlEvent& event, std::string& out) {
    const auto name = local_name(event.name);
    switch (event.kind) {
      case XmlEventKind::StartElement:
        if (name == "rPh") ++phonetic_;
        if (name == "t") in_t_ = true;
        break;
      case XmlEventKind::EndElement:
        if (name == "rPh" && phonetic_ > 0) --phonetic_;
        if (name == "t") in_t_ = false;
        break;
      case XmlEventKind::Text:
        if (in_t_ && phonetic_ == 0) out += normalize_line_ends(event.name);
        break;
      case XmlEventKind::CData:
        if (in_t_ && phonetic_ == 0) out += event.name;
        break;
      case XmlEventKind::EntityReference:
        if (in_t_ && phonetic_ == 0) {
          if (const auto text = predefined_entity(event.name)) {
            out += *text;
          } else if (const auto c = character_reference(event.name)) {
            append_utf8(out, *c);
          }
        }
        break;
      default: break;
    }
  }

 private:
  std::size_t phonetic_ = 0;
  bool in_t_ = false;
};

// Each si adds one entry in document order, so an "s" cell's index points at the right text. An
// empty si adds an empty string to keep later indices aligned. A false from strings.add ends the
// parse.
SharedStrings shared_strings(std::string_view xml) {
  SharedStrings strings;
  std::string item;  // the open item's text; one buffer for them all
  bool in_item = false;
  RunText runs;
  // A malformed part keeps the strings before the fault.
  (void)each_event(xml, [&](const XmlEvent& event) {
    const auto name = local_name(event.name);
    if (name == "si") {
      if (event.kind == XmlEventKind::EmptyElement) return strings.add({});
      // Resetting the RunText drops any t or rPh state left open by an earlier malformed item.
      if (event.kind == XmlEventKind::StartElement) item.clear(), in_item = true, runs = RunText();
      // An end tag without a matching start adds nothing.
      if (event.kind == XmlEventKind::EndElement && in_item) {
        in_item = false;
        return strings.add(item);
      }
      return true;
    }
    if (in_item) runs.on_event(event, item);
    return true;
  });
  return strings;
}

// A numFmt whose id does not parse is dropped. An xf with no numFmtId counts as format 0.
// std::from_chars leaves value unchanged on failure, so an unparsable id also gives 0, while "12x"
// gives 12.
StyleDates style_dates(std::string_view xml) {
  NumberFormats formats;
  std::vector<std::uint32_t> xf_formats;
  bool in_cell_xfs = false;
  (void)each_event(xml, [&](const XmlEvent& event) {
    const auto name = local_name(event.name);
    if (name == "cellXfs") {
      // A start tag opens the section, and an end tag or an empty cellXfs closes it.
      in_cell_xfs = event.kind == XmlEventKind::StartElement;
    } else if (name == "numFmt" && is_element(event)) {
      const auto id = attribute(event, "numFmtId");
      std::uint32_t value = 0;
      if (id && std::from_chars(id->data(), id->data() + id->size(), value).ec == std::errc()) {
        formats.add(value, attribute(event, "formatCode").value_or(""));
      }
    } else if (name == "xf" && in_cell_xfs && is_element(event)) {
      const auto id = attribute(event, "numFmtId").value_or("0");
      std::uint32_t value = 0;
      (void)std::from_chars(id.data(), id.data() + id.size(), value);
      xf_formats.push_back(value);
    }
    return true;
  });
  StyleDates dates;
  // The position of each xf in cellXfs is the style number that a cell's s attribute names.
  for (const auto id : xf_formats) dates.add(formats.date_kind(id));
  return dates;
}

class XlsxWorkbook final : public WorkbookBackend {
 public:
  XlsxWorkbook(SheetPackage package, const WorkbookLimits& limits)
      : package_(std::move(package)), limits_(limits) {}

  std::string_view format() const override { return "XLSX"; }

  // False when a workbook-level part cannot be read: the format does not open.
  bool load() {
    auto workbook = package_.read("xl/workbook.xml");
    if (!workbook || !*workbook) return false;
    auto rels = package_.read("xl/_rels/workbook.xml.rels");
    if (!rels) return false;
    // An absent relationships part gives an empty map, so every sheet gets an empty part.
    const auto map = *rels ? relationships(**rels) : decltype(relationships("")){};
    const auto ok = each_event(**workbook, [&](const XmlEvent& event) {
      if (!is_element(event)) return true;
      const auto name = local_name(event.name);
      if (name == "workbookPr") {
        const auto flag = attribute(event, "date1904");
        // Only "1" or "true" set the flag. When there are several workbookPr elements, the last
        // one wins.
        uses_1904 = flag && (*flag == "1" || *flag == "true");
      } else if (name == "sheet") {
        SheetInfo info;
        info.name = attribute(event, "name").value_or("");
        const auto state = attribute(event, "state").value_or("visible");
        if (state == "hidden") info.visibility = SheetVisibility::Hidden;
        if (state == "veryHidden") info.visibility = SheetVisibility::VeryHidden;
        std::string part;
        if (const auto id = attribute(event, "id")) {
          if (const auto rel = map.find(*id); rel != map.end()) {
            part = resolve_target("xl", rel->second.target);
            info.kind = sheet_kind_of_relationship(rel->second.type);
          }
        }
        sheets.push_back(std::move(info));
        parts_.push_back(std::move(part));
      }
      return true;
    });
    // A malformed workbook.xml fails the load. Shared strings and sheets instead keep what was
    // read before the fault.
    if (!ok) return false;
    auto strings = package_.read("xl/sharedStrings.xml");
    if (!strings) return false;
    if (*strings) strings_ = shared_strings(**strings);
    auto styles = package_.read("xl/styles.xml");
    if (!styles) return false;
    if (*styles) dates_ = style_dates(**styles);
    return true;
  }

  // The sheet's part is streamed, not read whole: a sheet far longer than the caller's
  // row limit costs only the rows read before it.
  std::expected<SheetRange, std::string> range(std::size_t index) override {
    if (sheets[index].kind == SheetKind::ChartSheet) return SheetRange{};
    const auto& part = parts_[index];
    // An empty part and a part that cannot be streamed both give the same error.
    auto stream = part.empty() ? std::nullopt : package_.stream(part);
    if (!stream) return std::unexpected("bladets del saknas");
    // The lambda holds the stream by reference, which holds only because the reader is used only
    // inside this call.
    XmlReader reader([&stream](std::string& buffer) { return stream->fill(buffer); });
    SheetRange range = read_sheet(reader);
    // A stream failure discards the cells read so far and makes the whole sheet an error.
    if (stream->failure()) return std::unexpected(*stream->failure());
    return range;
  }

 private:
  // Collected from a c start tag to its end tag. value holds the text of v, and inline_text holds
  // the text of the is element.
  struct Cell {
    std::optional<CellPosition> position;
    std::string type;
    std::uint64_t style = 0;
    std::string value;
    std::string inline_text;
  };

  SheetRange read_sheet(XmlReader& xml) {
    SheetCells cells(limits_);
    std::uint64_t row = 0;
    std::int64_t last_row = -1;
    std::uint64_t next_column = 0;
    std::optional<Cell> cell;
    bool in_v = false;
    bool in_is = false;
    RunText inline_runs;
    // A malformed sheet keeps the cells before the fault.
    (void)each_event(xml, [&](const XmlEvent& event) {
      const auto name = local_name(event.name);
      const bool start = event.kind == XmlEventKind::StartElement;
      const bool empty = event.kind == XmlEventKind::EmptyElement;
      // r is 1-based. When r is missing, does not parse, or is 0, the row follows the last one:
      // after r="3", a row without r is index 3.
      if (name == "row" && (start || empty)) {
        const auto r = attribute(event, "r");
        std::uint64_t number = 0;
        if (r && std::from_chars(r->data(), r->data() + r->size(), number).ec == std::errc() &&
            number > 0) {
          row = number - 1;
        } else {
          row = static_cast<std::uint64_t>(last_row + 1);
        }
        // Clamping keeps last_row + 1 from growing past the limit. store() still drops rows at or
        // beyond SHEET_MAX_ROWS.
        last_row = static_cast<std::int64_t>(std::min<std::uint64_t>(row, SHEET_MAX_ROWS));
        next_column = 0;
        return true;
      }
      if (name == "c" && (start || empty)) {
        Cell c;
        // A missing or unparsable reference puts the cell in the current row at the next column.
        // After a cell in column 2, a cell without r goes in column 3.
        if (const auto r = attribute(event, "r")) c.position = parse_cell_reference(*r);
        if (!c.position) c.position = CellPosition{row, next_column};
        c.type = attribute(event, "t").value_or("n");
        // c.style starts at 0, and from_chars leaves it there on failure, so a missing or bad s
        // means style 0.
        const auto s = attribute(event, "s").value_or("0");
        (void)std::from_chars(s.data(), s.data() + s.size(), c.style);
        next_column = c.position->column + 1;
        // An empty c still moves next_column past itself, so the next cell without r lands after
        // it.
        if (empty) return true;  // no value
        cell = std::move(c);
        return true;
      }
      if (!cell) return true;
      if (name == "c" && event.kind == XmlEventKind::EndElement) {
        // A false from store ends the parse.
        const bool more = store(cells, *cell);
        cell.reset();
        return more;
      }
      if (name == "v") {
        // An empty v never counts as open, so it adds no text.
        in_v = start;
        return true;
      }
      if (name == "is") {
        in_is = start;
        if (start) inline_runs = RunText();
        return true;
      }
      if (in_v && event.kind == XmlEventKind::Text) {
        // Text inside v is added as is. Only predefined entities are added, and other references
        // are left out.
        cell->value += event.name;
      } else if (in_v && event.kind == XmlEventKind::EntityReference) {
        if (const auto text = predefined_entity(event.name)) cell->value += *text;
      } else if (in_is) {
        inline_runs.on_event(event, cell->inline_text);
      }
      return true;
    });
    return std::move(cells).finish();
  }

  bool store(SheetCells& cells, const Cell& cell) {
    const auto& p = *cell.position;
    // A cell outside the sheet limits is skipped, and true keeps the parse going.
    if (p.row >= SHEET_MAX_ROWS || p.column >= SHEET_MAX_COLUMNS) return true;
    const auto row = static_cast<std::uint32_t>(p.row);
    const auto column = static_cast<std::uint32_t>(p.column);
    const std::string_view t = cell.type;
    CellValue value;
    if (t == "s") {
      std::uint64_t index = 0;
      const auto& v = cell.value;
      // An index that does not parse or is past the shared strings leaves value
      // default-constructed, and that value is still added.
      if (std::from_chars(v.data(), v.data() + v.size(), index).ec == std::errc() &&
          index < strings_.size()) {
        value = std::string(strings_[index]);
      }
    } else if (t == "str") {
      value = cell.value;
    } else if (t == "inlineStr") {
      value = cell.inline_text;
    } else if (t == "b") {
      value = cell.value == "1" || cell.value == "true";
    } else if (t == "e") {
      value = CellError{};
    } else if (t == "d") {
      // ISO text is kept as text. An empty value leaves value default-constructed.
      if (!cell.value.empty()) value = CellDateTimeIso{cell.value};
    } else if (const auto number = parse_double(cell.value)) {
      const auto kind = dates_.of(cell.style);
      if (kind == DateKind::None) {
        value = *number;
      } else {
        value = CellDateTime{*number, uses_1904, kind == DateKind::Duration};
      }
    }
    return cells.add(row, column, std::move(value));
  }

  SheetPackage package_;
  const WorkbookLimits limits_;     // a copy: the caller's may be gone
  std::vector<std::string> parts_;  // by sheet index; empty when the sheet has none
  SharedStrings strings_;
  StyleDates dates_;
};

}  // namespace

// Returns null when the package does not open, has no xl/workbook.xml, or load() fails.
Opened open_xlsx(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits) {
  auto package = SheetPackage::open(bytes, limits);
  if (!package || !package->has("xl/workbook.xml")) return nullptr;
  auto workbook = std::make_unique<XlsxWorkbook>(std::move(*package), limits);
  if (!workbook->load()) return nullptr;
  return workbook;
}

}  // namespace tavro::platform::detail
