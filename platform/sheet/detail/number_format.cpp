/*
 * Classifies a number format code in one scan that skips quoted text, escaped and fill characters
 * and bracketed sections, so only real date or time letters count. NumberFormats answers by id,
 * preferring the workbook's own code and falling back to the built-in date ids.
 */
#include "platform/sheet/detail/number_format.hpp"

namespace tavro::platform::detail {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "[h]", "[mm]", "[sss]": one letter repeated, nothing else.
bool is_elapsed_section(std::string_view inside) {
  if (inside.empty()) return false;
  const char first = lower(inside.front());
  if (first != 'h' && first != 'm' && first != 's') return false;
  for (const char c : inside) {
    if (lower(c) != first) return false;
  }
  return true;
}

}  // namespace

DateKind date_kind_of_code(std::string_view code) {
  bool date = false;
  bool duration = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      // An unclosed quote ends the scan, keeping what was found before it.
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal or a fill
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      // Colour or locale brackets are passed over without effect; only one repeated h, m or s
      // marks a duration.
      if (is_elapsed_section(code.substr(i + 1, close - i - 1))) duration = true;
      i = close;
    } else {
      const char l = lower(c);
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') {
        date = true;
      } else if (l == 'a') {
        std::string rest;
        // Up to five lowercased characters from the 'a', enough to hold "am/pm".
        for (std::size_t j = i; j < code.size() && j < i + 5; ++j) rest += lower(code[j]);
        if (rest.starts_with("am/pm") || rest.starts_with("a/p")) date = true;
      }
    }
  }
  // A duration wins even when letters outside the brackets also set date, as in "[h]:mm:ss".
  if (duration) return DateKind::Duration;
  return date ? DateKind::PointInTime : DateKind::None;
}

DateKind NumberFormats::date_kind(std::uint32_t id) const {
  if (const auto own = codes_.find(id); own != codes_.end()) return date_kind_of_code(own->second);
  // Checked before the ranges, since 46 lies inside 45–47.
  if (id == 46) return DateKind::Duration;
  const bool builtin_date = (id >= 14 && id <= 22) || (id >= 27 && id <= 36) ||
                            (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
  return builtin_date ? DateKind::PointInTime : DateKind::None;
}

}  // namespace tavro::platform::detail
