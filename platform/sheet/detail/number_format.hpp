// Whether a cell's number format shows a date or time, so that its number is handed over
// as a date-time serial rather than a plain number (XLS, XLSX and XLSB store dates as
// numbers with a format).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavro::platform::detail {

enum class DateKind : std::uint8_t { None, PointInTime, Duration };

// A format code: a date when it holds d, m, y, h, s or AM/PM outside quotes, '\'
// escapes, "_x" and "*x" fills and bracketed sections; "[h]", "[m]" and "[s]" (however
// many letters) mark a duration.
[[nodiscard]] DateKind date_kind_of_code(std::string_view code);

// The number formats of one workbook: its own codes by id, and the built-in ids.
class NumberFormats {
 public:
  void add(std::uint32_t id, std::string code) { codes_.insert_or_assign(id, std::move(code)); }
  // The workbook's own code when it has one for `id`, else the built-in date ids 14–22,
  // 27–36, 45–47 and 50–58 (46, "[h]:mm:ss", a duration).
  [[nodiscard]] DateKind date_kind(std::uint32_t id) const;

 private:
  std::unordered_map<std::uint32_t, std::string> codes_;
};

// Cell styles to the date kind of their number format, by style index.
class StyleDates {
 public:
  void add(DateKind kind) { kinds_.push_back(kind); }
  [[nodiscard]] DateKind of(std::uint64_t style) const {
    return style < kinds_.size() ? kinds_[style] : DateKind::None;
  }

 private:
  std::vector<DateKind> kinds_;
};

}  // namespace tavro::platform::detail
