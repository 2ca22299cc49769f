// A workbook's shared strings (the string table that XLSX, XLSB and XLS cells refer to by
// index), held as one text buffer and where each item ends: an item costs its text and
// four bytes, so a table of millions of empty items costs a few bytes each instead of
// a string object each.
//
// Threads: one reader's. Views handed out stay valid until the next `add`.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform::detail {

class SharedStrings {
 public:
  // Appends one item. False, and nothing added, once the texts would pass 4 GiB, more
  // than any part a workbook reader accepts can spell.
  bool add(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) return false;
    text_.append(text);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    return true;
  }

  [[nodiscard]] std::size_t size() const { return ends_.size(); }

  // Item `index`, which must be below size().
  [[nodiscard]] std::string_view operator[](std::size_t index) const {
    const std::uint32_t start = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(start, ends_[index] - start);
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace tavro::platform::detail
