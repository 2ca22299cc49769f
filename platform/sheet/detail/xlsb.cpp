// XLSB (BIFF12): records of a 7-bit variable type and length. xl/workbook.bin gives the
// sheets (BrtBundleSh) and the 1904 flag (BrtWbProp), xl/sharedStrings.bin the shared
// strings, xl/styles.bin the number formats (BrtFmt) and cell styles (BrtXF), and each
// sheet part its rows (BrtRowHdr) and cells. The package is an XLSX one.
#include "platform/sheet/detail/backend.hpp"
#include "platform/sheet/detail/binary.hpp"
#include "platform/sheet/detail/cells.hpp"
#include "platform/sheet/detail/number_format.hpp"
#include "platform/sheet/detail/package.hpp"
#include "platform/sheet/detail/shared_strings.hpp"

namespace tavro::platform::detail {
namespace {

// Record type numbers as the varint type read by each_record yields them. range() takes every type
// from CELL_RK through FMLA_ERROR as a cell with one range check, so the cell types must stay
// numbered 2 to 11 with no gap.
enum : std::uint32_t {
  ROW_HDR = 0,
  CELL_RK = 2,
  CELL_ERROR = 3,
  CELL_BOOL = 4,
  CELL_REAL = 5,
  CELL_ST = 6,
  CELL_ISST = 7,
  FMLA_STRING = 8,
  FMLA_NUM = 9,
  FMLA_BOOL = 10,
  FMLA_ERROR = 11,
  SST_ITEM = 19,
  FMT = 44,
  XF = 47,
  WB_PROP = 153,
  BUNDLE_SH = 156,
  BEGIN_CELL_XFS = 617,
  END_CELL_XFS = 618,
};

// Calls `on_record(type, body)` for each whole record until it returns false; a record
// cut short by the end of the part ends the walk.
template <class OnRecord>
void each_record(ByteView bytes, OnRecord&& on_record) {
  std::uint64_t pos = 0;
  // Each byte gives its low 7 bits, lowest group first, and a clear high bit ends the number. For
  // example, 0x94 0x01 gives 0x14 | 1 << 7 = 148. If all max_bytes bytes have the high bit set,
  // the value so far is returned. Running out of bytes returns nullopt.
  const auto varint = [&](int max_bytes) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos >= bytes.size()) return std::nullopt;
      const std::uint8_t b = bytes[pos++];
      value |= std::uint32_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return value;
  };
  while (pos < bytes.size()) {
    const auto type = varint(2);
    const auto length = varint(4);
    // varint reads only bytes below size, so pos never passes size and the subtraction cannot
    // wrap. A missing type or length, or a body longer than the bytes left, ends the walk without
    // error.
    if (!type || !length || bytes.size() - pos < *length) return;
    if (!on_record(*type, bytes.subspan(pos, *length))) return;
    pos += *length;
  }
}

// The view points into the string's own storage, so it is valid only while that string lives and
// is unchanged.
ByteView view(const std::string& part) {
  return {reinterpret_cast<const std::uint8_t*>(part.data()), part.size()};
}

// An XLWideString at `offset`: a 32-bit count of UTF-16 units, then the units.
std::optional<std::string> wide_string(ByteView body, std::uint64_t offset) {
  const auto units = read_le<std::uint32_t>(body, offset);
  if (!units) return std::nullopt;
  return read_utf16(body, offset + 4, *units);
}

// load() must succeed before range() is called. It fills the base's sheets and parts_ together, so
// parts_[i] is the part of sheets[i].
class XlsbWorkbook final : public WorkbookBackend {
 public:
  XlsbWorkbook(SheetPackage package, const WorkbookLimits& limits)
      : package_(std::move(package)), limits_(limits) {}

  std::string_view format() const override { return "XLSB"; }

  bool load() {
    auto workbook = package_.read("xl/workbook.bin");
    // An error reading the workbook part and an absent part both fail the load.
    if (!workbook || !*workbook) return false;
    auto rels_part = package_.read("xl/_rels/workbook.bin.rels");
    if (!rels_part) return false;
    // An absent relationships part gives an empty map: every sheet then has no part. A read error
    // fails the load.
    const auto rels = *rels_part ? relationships(**rels_part) : decltype(relationships("")){};
    each_record(view(**workbook), [&](std::uint32_t type, ByteView body) {
      if (type == WB_PROP) {
        // Bit 0 of the first field is the 1904 flag. A body shorter than 4 bytes reads as 0.
        uses_1904 = (read_le<std::uint32_t>(body, 0).value_or(0) & 1) != 0;
      } else if (type == BUNDLE_SH) {
        const auto state = read_le<std::uint32_t>(body, 0).value_or(0);
        // Offset 8 holds the relationship id's length in UTF-16 units, and 0xFFFFFFFF means no id.
        // With "rId1" (4 units), the name starts at 12 + 4 * 2 = 20.
        const auto rel_units = read_le<std::uint32_t>(body, 8);
        // A body cut off before the count adds no sheet, but the walk goes on.
        if (!rel_units) return true;
        std::string rel_id;
        std::uint64_t name_at = 12;
        if (*rel_units != 0xFFFFFFFF) {
          rel_id = read_utf16(body, 12, *rel_units).value_or("");
          name_at += std::uint64_t{*rel_units} * 2;
        }
        SheetInfo info;
        info.name = wide_string(body, name_at).value_or("");
        if (state == 1) info.visibility = SheetVisibility::Hidden;
        if (state == 2) info.visibility = SheetVisibility::VeryHidden;
        std::string part;
        // An id missing from the map leaves the part empty and the kind at its default. range()
        // then reports the part as missing.
        if (const auto rel = rels.find(rel_id); rel != rels.end()) {
          part = resolve_target("xl", rel->second.target);
          info.kind = sheet_kind_of_relationship(rel->second.type);
        }
        sheets.push_back(std::move(info));
        parts_.push_back(std::move(part));
      }
      return true;
    });
    auto strings = package_.read("xl/sharedStrings.bin");
    if (!strings) return false;
    if (*strings) {
      each_record(view(**strings), [&](std::uint32_t type, ByteView body) {
        // The string starts after the item's first byte. A false from strings_.add ends the walk,
        // and the strings added before it stay.
        return type != SST_ITEM || strings_.add(wide_string(body, 1).value_or(""));
      });
    }
    auto styles = package_.read("xl/styles.bin");
    if (!styles) return false;
    if (*styles) load_styles(view(**styles));
    return true;
  }

  std::expected<SheetRange, std::string> range(std::size_t index) override {
    // index must be below sheets.size(), which is not checked here. A chart sheet gives an empty
    // range without reading its part.
    if (sheets[index].kind == SheetKind::ChartSheet) return SheetRange{};
    if (parts_[index].empty()) return std::unexpected("bladets del saknas");
    auto part = package_.read(parts_[index]);
    if (!part) return std::unexpected(part.error());
    if (!*part) return std::unexpected("bladets del saknas");
    SheetCells cells(limits_);
    // Cells take the row of the latest row header. Cells before any header go in row 0, and a
    // header too short to read keeps the previous row.
    std::uint32_t row = 0;
    each_record(view(**part), [&](std::uint32_t type, ByteView body) {
      if (type == ROW_HDR) {
        row = read_le<std::uint32_t>(body, 0).value_or(row);
        return true;
      }
      if (type < CELL_RK || type > FMLA_ERROR) return true;
      const auto column = read_le<std::uint32_t>(body, 0);
      const auto style = read_le<std::uint32_t>(body, 4);
      if (!column || !style) return true;
      // Only the low 24 bits of the second field are the style index. A false from cells.add ends
      // the walk, and the cells added so far still reach finish().
      return cells.add(row, *column, value_of(type, body, *style & 0xFFFFFF));
    });
    return std::move(cells).finish();
  }

 private:
  // Formats come from FMT records anywhere in the part, but only XF records between BEGIN_CELL_XFS
  // and END_CELL_XFS count. Their order gives the style index that cells refer to.
  void load_styles(ByteView bytes) {
    NumberFormats formats;
    std::vector<std::uint16_t> xf_formats;
    bool in_cell_xfs = false;
    each_record(bytes, [&](std::uint32_t type, ByteView body) {
      if (type == FMT) {
        const auto id = read_le<std::uint16_t>(body, 0);
        if (id) formats.add(*id, wide_string(body, 2).value_or(""));
      } else if (type == BEGIN_CELL_XFS) {
        in_cell_xfs = true;
      } else if (type == END_CELL_XFS) {
        in_cell_xfs = false;
      } else if (type == XF && in_cell_xfs) {
        // The format id sits at offset 2 of the XF body. A short body counts as format 0.
        xf_formats.push_back(read_le<std::uint16_t>(body, 2).value_or(0));
      }
      return true;
    });
    // The mapping is built after the whole part is read, so an FMT that follows the XFs still
    // applies.
    for (const auto id : xf_formats) dates_.add(formats.date_kind(id));
  }

  CellValue number(double value, std::uint32_t style) const {
    const auto kind = dates_.of(style);
    if (kind == DateKind::None) return value;
    return CellDateTime{value, uses_1904, kind == DateKind::Duration};
  }

  CellValue value_of(std::uint32_t type, ByteView body, std::uint32_t style) const {
    switch (type) {
      case CELL_RK:
        // The RK number follows the column and style fields at offset 8.
        if (const auto rk = read_le<std::uint32_t>(body, 8)) return number(rk_value(*rk), style);
        break;
      case CELL_REAL:
      case FMLA_NUM:
        if (const auto value = read_double(body, 8)) return number(*value, style);
        break;
      case CELL_ERROR:
      // The error code is not kept: every error cell becomes the same CellError.
      case FMLA_ERROR: return CellError{};
      case CELL_BOOL:
      case FMLA_BOOL:
        if (const auto b = read_le<std::uint8_t>(body, 8)) return *b != 0;
        break;
      case CELL_ST:
      case FMLA_STRING:
        if (auto text = wide_string(body, 8)) return std::move(*text);
        break;
      case CELL_ISST:
        // An index past the shared strings gives an empty value, like every short body that falls
        // through to the end.
        if (const auto index = read_le<std::uint32_t>(body, 8); index && *index < strings_.size()) {
          return std::string(strings_[*index]);
        }
        break;
      default: break;
    }
    return std::monostate{};
  }

  SheetPackage package_;
  const WorkbookLimits limits_;  // a copy: the caller's may be gone
  // Indexed by sheet; empty when the sheet has no relationship.
  std::vector<std::string> parts_;
  SharedStrings strings_;
  StyleDates dates_;
};

}  // namespace

// Returns null when the package does not open, has no xl/workbook.bin, or load() fails.
Opened open_xlsb(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits) {
  auto package = SheetPackage::open(bytes, limits);
  if (!package || !package->has("xl/workbook.bin")) return nullptr;
  auto workbook = std::make_unique<XlsbWorkbook>(std::move(*package), limits);
  if (!workbook->load()) return nullptr;
  return workbook;
}

}  // namespace tavro::platform::detail
