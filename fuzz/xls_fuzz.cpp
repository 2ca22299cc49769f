// The XLS back-end on a "Workbook" stream as it comes out of the compound file (the
// compound-file reader has a target of its own): globals, shared strings across
// CONTINUE records, and every sheet's cell records made into rows.
#include "core/extract/sheet.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/sheet/detail/backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavro::platform::WorkbookLimits limits;
  limits.max_rows = tavro::MAX_SHEET_ROWS;
  auto workbook = tavro::platform::detail::open_xls_stream(
      std::vector<std::uint8_t>(data, data + size), limits);
  if (!workbook) return 0;
  for (std::size_t i = 0; i < workbook->sheets.size(); ++i) {
    if (const auto range = workbook->range(i)) {
      tavro::row_cell_texts(*range, [](tavro::SheetRow&&) { return true; });
    }
  }
  return 0;
}
