// XLS (BIFF8, the workbook stream of a compound file): the globals (BOF, FILEPASS,
// DATEMODE, BOUNDSHEET8, FORMAT, XF, and the SST with its strings split across CONTINUE
// records), then each sheet's cell records from the offset its BOUNDSHEET8 gives:
// LABELSST, LABEL, RSTRING, NUMBER, RK, MULRK, BOOLERR and FORMULA's cached result (a
// string one in the STRING record after it). The texts of LABEL, RSTRING and STRING go on
// in the CONTINUE records after them, as the SST's do. An encrypted workbook (FILEPASS) and BIFF5
// do not open. Every read is checked against the record it belongs to.
#include "platform/sheet/detail/backend.hpp"
#include "platform/sheet/detail/binary.hpp"
#include "platform/sheet/detail/cells.hpp"
#include "platform/sheet/detail/number_format.hpp"
#include "platform/sheet/detail/shared_strings.hpp"

namespace tavro::platform::detail {
namespace {

enum : std::uint16_t {
  FORMULA = 0x0006,
  END_OF_FILE = 0x000A,
  DATEMODE = 0x0022,
  FILEPASS = 0x002F,
  CONTINUE = 0x003C,
  BOUNDSHEET8 = 0x0085,
  MULRK = 0x00BD,
  RSTRING = 0x00D6,
  XF = 0x00E0,
  SST = 0x00FC,
  LABELSST = 0x00FD,
  NUMBER = 0x0203,
  LABEL = 0x0204,
  BOOLERR = 0x0205,
  STRING = 0x0207,
  ARRAY = 0x0221,
  TABLE = 0x0236,
  RK = 0x027E,
  SHRFMLA = 0x04BC,
  FORMAT = 0x041E,
  BOF = 0x0809,
};

constexpr std::uint16_t BIFF8 = 0x0600;

struct Record {
  std::uint16_t type = 0;
  ByteView body;
  std::uint64_t end = 0;  // offset of the next record
};

// The record at `offset`, or none when its header or body passes the end.
std::optional<Record> record_at(ByteView stream, std::uint64_t offset) {
  const auto type = read_le<std::uint16_t>(stream, offset);
  const auto length = read_le<std::uint16_t>(stream, offset + 2);
  if (!type || !length || stream.size() - (offset + 4) < *length) return std::nullopt;
  return Record{*type, stream.subspan(offset + 4, *length), offset + 4 + *length};
}

// Characters of an XLUnicodeString body: compressed ones are the low bytes of UTF-16
// units (U+0000 to U+00FF), not a code page.
std::optional<std::string> characters(ByteView bytes, std::uint64_t offset, std::uint64_t count,
                                      bool high_byte) {
  if (high_byte) return read_utf16(bytes, offset, count);
  if (offset > bytes.size() || bytes.size() - offset < count) return std::nullopt;
  std::string out;
  for (std::uint64_t i = 0; i < count; ++i) append_utf8(out, bytes[offset + i]);
  return out;
}

// An XLUnicodeString (16-bit count, flags, characters) at `offset` of one record.
std::optional<std::string> unicode_string(ByteView body, std::uint64_t offset) {
  const auto count = read_le<std::uint16_t>(body, offset);
  const auto flags = read_le<std::uint8_t>(body, offset + 2);
  if (!count || !flags) return std::nullopt;
  return characters(body, offset + 3, *count, (*flags & 1) != 0);
}

// The SST's body and its CONTINUE records as one sequence of segments: plain reads pass
// from one segment to the next, characters start each new segment with a fresh flag
// byte.
class SegmentReader {
 public:
  explicit SegmentReader(std::vector<ByteView> segments) : segments_(std::move(segments)) {}

  bool skip(std::uint64_t count) {
    while (count > 0) {
      if (!settle()) return false;
      const auto take = std::min<std::uint64_t>(count, left());
      offset_ += take;
      count -= take;
    }
    return true;
  }

  std::optional<std::uint64_t> read(int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      if (!settle()) return std::nullopt;
      value |= std::uint64_t{segments_[segment_][offset_++]} << (8 * i);
    }
    return value;
  }

  // `count` characters, starting wide or not; each further segment begins with its own
  // flag byte.
  std::optional<std::string> chars(std::uint64_t count, bool high_byte) {
    std::string out;
    while (count > 0) {
      if (offset_ >= segments_[segment_].size()) {
        if (++segment_ >= segments_.size()) return std::nullopt;
        offset_ = 0;
        const auto flags = read(1);
        if (!flags) return std::nullopt;
        high_byte = (*flags & 1) != 0;
        continue;
      }
      const std::uint64_t width = high_byte ? 2 : 1;
      const auto take = std::min<std::uint64_t>(count, left() / width);
      if (take == 0) return std::nullopt;  // half a wide character
      auto piece = characters(segments_[segment_], offset_, take, high_byte);
      if (!piece) return std::nullopt;
      out += *piece;
      offset_ += take * width;
      count -= take;
    }
    return out;
  }

 private:
  std::uint64_t left() const { return segments_[segment_].size() - offset_; }
  // Moves past finished segments; false at the end of the last.
  bool settle() {
    while (segment_ < segments_.size() && offset_ >= segments_[segment_].size()) {
      ++segment_;
      offset_ = 0;
    }
    return segment_ < segments_.size();
  }

  std::vector<ByteView> segments_;
  std::size_t segment_ = 0;
  std::uint64_t offset_ = 0;
};

// A record's body followed by the bodies of the CONTINUE records right after it: where a
// long text goes on.
std::vector<ByteView> with_continues(ByteView stream, const Record& record) {
  std::vector<ByteView> segments{record.body};
  for (auto next = record_at(stream, record.end); next && next->type == CONTINUE;
       next = record_at(stream, next->end)) {
    segments.push_back(next->body);
  }
  return segments;
}

// An XLUnicodeString at `offset` of a cell record whose characters may go on in the
// CONTINUE records after it, each starting with its own flag byte.
std::optional<std::string> continued_string(std::vector<ByteView> segments, std::uint64_t offset) {
  SegmentReader reader(std::move(segments));
  if (!reader.skip(offset)) return std::nullopt;
  const auto count = reader.read(2);
  const auto flags = count ? reader.read(1) : std::nullopt;
  if (!flags) return std::nullopt;
  return reader.chars(*count, (*flags & 1) != 0);
}

SharedStrings read_sst(std::vector<ByteView> segments) {
  SharedStrings strings;
  SegmentReader reader(std::move(segments));
  if (!reader.skip(8)) return strings;  // cstTotal, cstUnique: no count sizes anything
  for (;;) {
    const auto count = reader.read(2);
    const auto flags = count ? reader.read(1) : std::nullopt;
    if (!flags) return strings;
    std::uint64_t runs = 0;
    std::uint64_t ext = 0;
    if (*flags & 0x08) {
      const auto r = reader.read(2);
      if (!r) return strings;
      runs = *r;
    }
    if (*flags & 0x04) {
      const auto e = reader.read(4);
      if (!e) return strings;
      ext = *e;
    }
    auto text = reader.chars(*count, (*flags & 1) != 0);
    if (!text) return strings;
    if (!strings.add(*text) || !reader.skip(runs * 4 + ext)) return strings;
  }
}

class XlsWorkbook final : public WorkbookBackend {
 public:
  XlsWorkbook(std::vector<std::uint8_t> stream, const WorkbookLimits& limits)
      : stream_(std::move(stream)), limits_(limits) {}

  std::string_view format() const override { return "XLS"; }

  // False for anything but an unencrypted BIFF8 globals substream.
  bool load() {
    const ByteView stream(stream_);
    auto first = record_at(stream, 0);
    if (!first || first->type != BOF || read_le<std::uint16_t>(first->body, 0) != BIFF8) {
      return false;
    }
    NumberFormats formats;
    std::vector<std::uint16_t> xf_formats;
    std::vector<ByteView> sst;
    bool in_sst = false;
    std::uint64_t at = first->end;
    while (const auto rec = record_at(stream, at)) {
      at = rec->end;
      if (rec->type == CONTINUE && in_sst) {
        sst.push_back(rec->body);
        continue;
      }
      in_sst = false;
      switch (rec->type) {
        case FILEPASS: return false;
        case END_OF_FILE: return finish(formats, xf_formats, std::move(sst));
        case DATEMODE: uses_1904 = read_le<std::uint16_t>(rec->body, 0).value_or(0) == 1; break;
        case BOUNDSHEET8: add_sheet(rec->body); break;
        case FORMAT:
          if (const auto id = read_le<std::uint16_t>(rec->body, 0)) {
            formats.add(*id, unicode_string(rec->body, 2).value_or(""));
          }
          break;
        case XF: xf_formats.push_back(read_le<std::uint16_t>(rec->body, 2).value_or(0)); break;
        case SST:
          sst = {rec->body};
          in_sst = true;
          break;
        default: break;
      }
    }
    return finish(formats, xf_formats, std::move(sst));  // globals cut short
  }

  std::expected<SheetRange, std::string> range(std::size_t index) override {
    const ByteView stream(stream_);
    const auto& sheet = sheets[index];
    if (sheet.kind == SheetKind::ChartSheet || sheet.kind == SheetKind::Module) return SheetRange{};
    auto bof = record_at(stream, offsets_[index]);
    if (!bof || bof->type != BOF) return std::unexpected("bladets BOF-post saknas");
    SheetCells cells(limits_);
    std::optional<std::pair<std::uint16_t, std::uint16_t>> pending_string;  // FORMULA's cell
    std::size_t nested = 0;
    std::uint64_t at = bof->end;
    while (const auto rec = record_at(stream, at)) {
      at = rec->end;
      // A chart embedded in the sheet is a substream of its own, BOF to EOF.
      if (rec->type == BOF) ++nested;
      if (rec->type == END_OF_FILE && nested-- == 0) break;
      if (nested > 0 || rec->type == END_OF_FILE) continue;
      const ByteView body = rec->body;
      const auto row = read_le<std::uint16_t>(body, 0);
      const auto column = read_le<std::uint16_t>(body, 2);
      const auto xf = read_le<std::uint16_t>(body, 4).value_or(0);
      bool more = true;
      switch (rec->type) {
        case STRING:
          if (pending_string) {
            more = cells.add(pending_string->first, pending_string->second,
                             continued_string(with_continues(stream, *rec), 0).value_or(""));
          }
          break;
        case LABELSST:
          if (const auto i = read_le<std::uint32_t>(body, 6);
              row && column && i && *i < strings_.size()) {
            more = cells.add(*row, *column, std::string(strings_[*i]));
          }
          break;
        case LABEL:
        case RSTRING:
          if (row && column) {
            more = cells.add(*row, *column,
                             continued_string(with_continues(stream, *rec), 6).value_or(""));
          }
          break;
        case NUMBER:
          if (const auto v = read_double(body, 6); row && column && v) {
            more = cells.add(*row, *column, number(*v, xf));
          }
          break;
        case RK:
          if (const auto rk = read_le<std::uint32_t>(body, 6); row && column && rk) {
            more = cells.add(*row, *column, number(rk_value(*rk), xf));
          }
          break;
        case MULRK: more = add_mulrk(cells, body); break;
        case BOOLERR:
          if (const auto v = read_le<std::uint8_t>(body, 6); row && column && v) {
            const bool error = read_le<std::uint8_t>(body, 7).value_or(0) != 0;
            more = cells.add(*row, *column, error ? CellValue{CellError{}} : CellValue{*v != 0});
          }
          break;
        case FORMULA:
          pending_string.reset();
          if (row && column) more = add_formula(cells, body, *row, *column, xf, pending_string);
          break;
        default: break;
      }
      // A STRING belongs to the FORMULA before it, with at most its shared-formula,
      // array or table record in between.
      if (rec->type != FORMULA && rec->type != SHRFMLA && rec->type != ARRAY &&
          rec->type != TABLE) {
        pending_string.reset();
      }
      if (!more) break;
    }
    return std::move(cells).finish();
  }

 private:
  bool finish(const NumberFormats& formats, const std::vector<std::uint16_t>& xf_formats,
              std::vector<ByteView> sst) {
    for (const auto id : xf_formats) dates_.add(formats.date_kind(id));
    if (!sst.empty()) strings_ = read_sst(std::move(sst));
    return true;
  }

  void add_sheet(ByteView body) {
    const auto offset = read_le<std::uint32_t>(body, 0);
    const auto state = read_le<std::uint8_t>(body, 4);
    const auto type = read_le<std::uint8_t>(body, 5);
    const auto count = read_le<std::uint8_t>(body, 6);
    const auto flags = read_le<std::uint8_t>(body, 7);
    if (!offset || !state || !type || !count || !flags) return;
    SheetInfo info;
    info.name = characters(body, 8, *count, (*flags & 1) != 0).value_or("");
    switch (*state & 3) {
      case 1: info.visibility = SheetVisibility::Hidden; break;
      case 2: info.visibility = SheetVisibility::VeryHidden; break;
      default: break;
    }
    switch (*type) {
      case 1: info.kind = SheetKind::MacroSheet; break;
      case 2: info.kind = SheetKind::ChartSheet; break;
      case 6: info.kind = SheetKind::Module; break;
      default: break;
    }
    sheets.push_back(std::move(info));
    offsets_.push_back(*offset);
  }

  CellValue number(double value, std::uint16_t xf) const {
    const auto kind = dates_.of(xf);
    if (kind == DateKind::None) return value;
    return CellDateTime{value, uses_1904, kind == DateKind::Duration};
  }

  bool add_mulrk(SheetCells& cells, ByteView body) {
    const auto row = read_le<std::uint16_t>(body, 0);
    const auto first = read_le<std::uint16_t>(body, 2);
    if (!row || !first || body.size() < 6) return true;
    const std::uint64_t count = (body.size() - 6) / 6;
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto xf = *read_le<std::uint16_t>(body, 4 + 6 * i);
      const auto rk = *read_le<std::uint32_t>(body, 6 + 6 * i);
      if (!cells.add(*row, static_cast<std::uint32_t>(*first + i), number(rk_value(rk), xf))) {
        return false;
      }
    }
    return true;
  }

  bool add_formula(SheetCells& cells, ByteView body, std::uint16_t row, std::uint16_t column,
                   std::uint16_t xf,
                   std::optional<std::pair<std::uint16_t, std::uint16_t>>& pending_string) {
    if (body.size() < 14) return true;
    if (read_le<std::uint16_t>(body, 12) != 0xFFFF) {
      return cells.add(row, column, number(*read_double(body, 6), xf));
    }
    switch (body[6]) {
      case 0: pending_string.emplace(row, column); return true;  // in the next STRING
      case 1: return cells.add(row, column, body[8] != 0);
      case 2: return cells.add(row, column, CellError{});
      default: return true;  // an empty string
    }
  }

  std::vector<std::uint8_t> stream_;
  const WorkbookLimits limits_;  // a copy: the caller's may be gone
  std::vector<std::uint32_t> offsets_;
  SharedStrings strings_;
  StyleDates dates_;
};

}  // namespace

Opened open_xls_stream(std::vector<std::uint8_t> stream, const WorkbookLimits& limits) {
  auto workbook = std::make_unique<XlsWorkbook>(std::move(stream), limits);
  if (!workbook->load()) return nullptr;
  return workbook;
}

}  // namespace tavro::platform::detail
