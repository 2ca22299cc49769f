/*
 * Workbook is a handle that forwards every question to the backend an opener built. open_workbook
 * asks each format's opener in turn over the same bytes and limits, and the first that recognises
 * them decides the outcome: a Workbook, or the failure that opener recorded.
 */
#include "platform/sheet/workbook.hpp"

#include "platform/sheet/detail/backend.hpp"

namespace tavro::platform {

Workbook::Workbook(std::unique_ptr<detail::WorkbookBackend> backend)
    : backend_(std::move(backend)) {}
// Defaulted here, where WorkbookBackend is a complete type, since destroying the unique_ptr needs
// the full type.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

std::string_view Workbook::format() const { return backend_->format(); }
const std::vector<SheetInfo>& Workbook::sheets() const { return backend_->sheets; }
bool Workbook::uses_1904() const { return backend_->uses_1904; }

std::expected<SheetRange, std::string> Workbook::range(std::string_view sheet_name) {
  const auto& sheets = backend_->sheets;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (sheets[i].name == sheet_name) return backend_->range(i);
  }
  return std::unexpected("det finns inget blad som heter " + std::string(sheet_name));
}

std::expected<Workbook, std::string> open_workbook(std::span<const std::uint8_t> bytes,
                                                   const WorkbookLimits& limits) {
  for (const auto open :
       {detail::open_xls, detail::open_xlsx, detail::open_xlsb, detail::open_ods}) {
    if (auto backend = open(bytes, limits)) {
      // A recognised format that failed to open ends the search, and later formats are not tried.
      if (backend->failure) return std::unexpected(std::move(*backend->failure));
      return Workbook(std::move(backend));
    }
  }
  return std::unexpected(std::string(CANNOT_DETECT_FORMAT));
}

}  // namespace tavro::platform
