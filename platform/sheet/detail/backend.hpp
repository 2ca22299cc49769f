// What each format of the workbook reader provides, and the openers workbook.cpp tries
// in order. An opener returns none when the bytes are not its format (or a
// workbook-level part cannot be read), so the next one gets its turn.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sheet/workbook.hpp"

namespace tavro::platform::detail {

class WorkbookBackend {
 public:
  virtual ~WorkbookBackend() = default;
  virtual std::string_view format() const = 0;
  // The sheet at this index of `sheets`.
  virtual std::expected<SheetRange, std::string> range(std::size_t sheet_index) = 0;

  std::vector<SheetInfo> sheets;
  bool uses_1904 = false;
  // Set when the bytes are this format but the workbook cannot be read (nesting past
  // the XML reader's limit): opening fails with this text instead of trying the next.
  std::optional<std::string> failure;
};

using Opened = std::unique_ptr<WorkbookBackend>;

[[nodiscard]] Opened open_xls(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits);
[[nodiscard]] Opened open_xlsx(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits);
[[nodiscard]] Opened open_xlsb(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits);
[[nodiscard]] Opened open_ods(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits);

}  // namespace tavro::platform::detail

namespace tavro::platform::detail {
// XLS from its workbook stream, already taken out of the compound file.
[[nodiscard]] Opened open_xls_stream(std::vector<std::uint8_t> stream,
                                     const WorkbookLimits& limits);
}  // namespace tavro::platform::detail
