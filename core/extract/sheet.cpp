#include "core/extract/sheet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/extract/office_package.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

constexpr std::int64_t MS_PER_DAY = 86'400'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr std::int64_t EPOCH_1899_12_30_MS = days_from_civil(1899, 12, 30) * MS_PER_DAY;

// "2023-03-15 12:00", or none outside the years 0 to 9999 (the four-digit years the
// text can show) or when the milliseconds do not fit 64 bits.
std::optional<std::string> date_time_text(const platform::CellDateTime& value) {
  double v = value.serial;
  if (value.is_1904) v += 1462;
  if (v < 60) v += 1;
  const double ms = std::round(v * static_cast<double>(MS_PER_DAY));
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return std::nullopt;
  std::int64_t total = 0;
  if (__builtin_add_overflow(EPOCH_1899_12_30_MS, static_cast<std::int64_t>(ms), &total)) {
    return std::nullopt;
  }
  std::int64_t days = total / MS_PER_DAY;
  std::int64_t rest = total % MS_PER_DAY;
  if (rest < 0) rest += MS_PER_DAY, --days;
  const Civil date = civil_from_days(days);
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", date.year, date.month, date.day,
                                 rest / 3'600'000, rest / 60'000 % 60);
  if (text.ends_with(" 00:00")) text.resize(text.size() - 6);
  return text;
}

std::string number_text(double value) {
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(value));  // -0.0 gives "0"
  }
  std::string text = shortest_decimal(value);
  for (char& c : text) {
    if (c == '.') c = ',';
  }
  return text;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Whether cell_text of the value is non-empty, without making the text: numbers, dates
// and booleans always have one, errors never, texts when they hold more than white space.
bool has_text(const platform::CellValue& value) {
  switch (value.index()) {
    case 0:
    case 8: return false;
    case 3: return !trim_white_space(std::get<std::string>(value)).empty();
    case 6: return !trim_white_space(std::get<platform::CellDateTimeIso>(value).text).empty();
    case 7: return !trim_white_space(std::get<platform::CellDurationIso>(value).text).empty();
    default: return true;
  }
}

// The number of the header row (the first non-empty row with two or more cells that
// have text) when one of its labels would go unseen: no row below it, among the rows
// the sheet's limit lets through, has a value in that label's column.
std::optional<std::uint32_t> header_with_unseen_label(const platform::SheetRange& range) {
  std::optional<std::uint32_t> header;
  std::vector<bool> labels;  // by column: the header has text there no row has used yet
  std::size_t unseen = 0;
  std::uint32_t rows = 0;
  for (const auto& run : range.rows) {
    if (rows >= MAX_SHEET_ROWS) break;
    std::size_t cells = 0;
    for (const auto& cell : run.cells) {
      if (has_text(cell.value)) cells += cell.count;
    }
    if (cells == 0) continue;
    rows += run.count;
    if (header) {
      for (const auto& cell : run.cells) {
        if (!has_text(cell.value)) continue;
        for (std::uint32_t c = cell.column; c < cell.column + cell.count && unseen > 0; ++c) {
          if (c < labels.size() && labels[c]) {
            labels[c] = false;
            --unseen;
          }
        }
      }
      if (unseen == 0) return std::nullopt;
      continue;
    }
    if (cells < 2) continue;
    header = run.row + 1;
    labels.assign(platform::SHEET_MAX_COLUMNS, false);
    for (const auto& cell : run.cells) {
      if (!has_text(cell.value)) continue;
      for (std::uint32_t c = cell.column; c < cell.column + cell.count; ++c) labels[c] = true;
      unseen += cell.count;
    }
    // A repeated header row is followed by its own copies, which use every label.
    if (run.count > 1) return std::nullopt;
  }
  return header;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += separator;
    out += piece;
  }
  return out;
}

}  // namespace

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The scientific form gives the shortest digits; the fixed form would print the exact
  // binary value (1e23 as 99999999999999991611392).
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view form(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (form.starts_with('-')) {
    out += '-';
    form.remove_prefix(1);
  }
  const auto e = form.find('e');
  std::string digits;
  for (const char c : form.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  auto exponent_text = form.substr(e + 1);
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  const long point = exponent + 1;  // digits before the decimal point
  const auto n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string cell_text(const platform::CellValue& value) {
  switch (value.index()) {
    case 1: return std::to_string(std::get<std::int64_t>(value));
    case 2: return number_text(std::get<double>(value));
    case 3: return normalize_whitespace(std::get<std::string>(value));
    case 4: return std::get<bool>(value) ? "ja" : "nej";
    case 5: {
      const auto& date = std::get<platform::CellDateTime>(value);
      if (auto text = date_time_text(date)) return std::move(*text);
      return shortest_decimal(date.serial);
    }
    case 6: return normalize_whitespace(std::get<platform::CellDateTimeIso>(value).text);
    case 7: return normalize_whitespace(std::get<platform::CellDurationIso>(value).text);
    default: return {};  // empty, error
  }
}

void row_cell_texts(const platform::SheetRange& range,
                    const std::function<bool(SheetRow&&)>& on_row) {
  for (const auto& run : range.rows) {
    SheetRow row;
    for (const auto& cell : run.cells) {
      std::string text = cell_text(cell.value);
      if (text.empty()) continue;
      for (std::uint32_t i = 0; i < cell.count; ++i) row.cells.emplace_back(cell.column + i, text);
    }
    if (row.cells.empty()) continue;  // however often the row repeats
    for (std::uint32_t i = 0; i < run.count; ++i) {
      SheetRow copy = i + 1 == run.count ? std::move(row) : row;
      copy.number = run.row + i + 1;
      if (!on_row(std::move(copy))) return;
    }
  }
}

std::vector<std::string> label_cells(const SheetRow& row, const SheetRow& header) {
  std::vector<std::string> pieces;
  auto label = header.cells.begin();
  for (const auto& [column, text] : row.cells) {
    // Searched, not stepped to: a row of one cell far to the right of a wide header
    // would otherwise walk the whole header, row after row.
    label = std::lower_bound(label, header.cells.end(), column,
                             [](const auto& cell, std::uint32_t c) { return cell.first < c; });
    if (label != header.cells.end() && label->first == column) {
      pieces.push_back(label->second + ": " + text);
    } else {
      pieces.push_back(text);
    }
  }
  return pieces;
}

ExtractResult read_workbook(ByteSpan bytes, std::string_view fallback_title) {
  platform::WorkbookLimits limits;
  limits.max_entries = MAX_PACKAGE_ENTRIES;
  limits.max_part_bytes = MAX_PART_BYTES;
  limits.max_package_bytes = MAX_PACKAGE_READ_BYTES;
  limits.max_rows = MAX_SHEET_ROWS;
  limits.counts = has_text;
  limits.max_cell_bytes = MAX_SHEET_CELL_BYTES;
  auto workbook = platform::open_workbook(bytes, limits);
  if (!workbook) {
    return std::unexpected(unreadable(fmt::format(
        "kalkylbladet kan inte läsas (skadat eller lösenordsskyddat): {}", workbook.error())));
  }
  const std::vector<platform::SheetInfo> sheets = workbook->sheets();
  if (sheets.size() > MAX_WORKBOOK_SHEETS) {
    return std::unexpected(unreadable("arbetsboken innehåller orimligt många blad"));
  }
  DocumentBuilder builder;
  std::vector<std::string> notes;
  std::size_t characters = 0;
  bool full = false;
  for (const auto& sheet : sheets) {
    if (sheet.visibility != platform::SheetVisibility::Visible) continue;
    auto range = workbook->range(sheet.name);
    if (!range) {
      notes.push_back(fmt::format("bladet {} kunde inte läsas: {}", sheet.name, range.error()));
      continue;
    }
    if (range->empty()) continue;
    builder.set_section_heading(sheet.name);
    const auto header_block = header_with_unseen_label(*range);
    std::optional<SheetRow> header;
    std::uint32_t index = 0;
    const auto push = [&](BlockKind kind, std::string text, std::uint32_t number) {
      characters += scalar_count(text);
      if (characters > MAX_WORKBOOK_CHARS) {
        full = true;
        return false;
      }
      builder.push_block(kind, std::move(text), number, number, false);
      return true;
    };
    const auto values = [](const SheetRow& row) {
      std::vector<std::string> texts;
      for (const auto& cell : row.cells) texts.push_back(cell.second);
      return join(texts, " | ");
    };
    row_cell_texts(*range, [&](SheetRow&& row) {
      if (index++ == MAX_SHEET_ROWS) {
        notes.push_back(fmt::format("bladet {} har fler än {} rader; resten lästes inte",
                                    sheet.name, MAX_SHEET_ROWS));
        return false;
      }
      if (!header && row.cells.size() >= 2) {
        header = std::move(row);  // labels, and a block only when one would go unseen
        return header->number != header_block ||
               push(BlockKind::Paragraph, values(*header), header->number);
      }
      if (header) {
        return push(BlockKind::TableRow, join(label_cells(row, *header), "; "), row.number);
      }
      return push(BlockKind::Paragraph, values(row), row.number);
    });
    // The workbook reader stops a sheet whose cells outweigh its budget; what it let
    // through may still be under the character limit.
    if (range->cut_short && index <= MAX_SHEET_ROWS) full = true;
    if (full) {
      notes.emplace_back("arbetsboken är mycket stor; resten lästes inte");
      break;
    }
  }
  return std::move(builder).finish_document(fallback_title, std::move(notes));
}

ExtractResult extract_spreadsheet(ByteSpan bytes, std::string_view fallback_title) {
  return read_guarded(read_workbook, bytes, fallback_title);
}

}  // namespace tavro
