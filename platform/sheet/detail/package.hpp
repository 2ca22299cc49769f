// The ZIP side of XLSX, XLSB and ODS under the caller's package limits, and the few XML
// helpers their parts need (names by local name, attributes, relationships).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/sheet/workbook.hpp"
#include "platform/xml/reader.hpp"
#include "platform/zip/reader.hpp"

namespace tavro::platform::detail {

class SheetPackage {
 public:
  // None when the bytes are no ZIP archive or it has more entries than allowed.
  [[nodiscard]] static std::optional<SheetPackage> open(std::span<const std::uint8_t> bytes,
                                                        const WorkbookLimits& limits);

  [[nodiscard]] bool has(std::string_view name) const { return archive_.find(name).has_value(); }
  // The part; none when missing or not openable; a failure text when it is over a
  // limit (declared or read, or the package's total) or damaged.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> read(std::string_view name);

 private:
  SheetPackage(ZipArchive archive, const WorkbookLimits& limits)
      : archive_(std::move(archive)),
        max_part_bytes_(limits.max_part_bytes),
        max_package_bytes_(limits.max_package_bytes) {}
  ZipArchive archive_;
  std::uint64_t max_part_bytes_;
  std::uint64_t max_package_bytes_;
  std::uint64_t bytes_read_ = 0;
};

[[nodiscard]] std::string_view local_name(std::string_view qualified);
// The unescaped value of the first attribute with this local name, or none.
[[nodiscard]] std::optional<std::string> attribute(const XmlEvent& element, std::string_view local);
[[nodiscard]] bool is_element(const XmlEvent& event);

struct Relationship {
  std::string target;
  std::string type;
};
// Id to relationship of a relationships part; a malformed part keeps what came first.
[[nodiscard]] std::unordered_map<std::string, Relationship> relationships(std::string_view xml);
// The part a relative target names from `base_folder` ("xl" and "worksheets/s.xml"
// give "xl/worksheets/s.xml"); an absolute target loses its '/'.
[[nodiscard]] std::string resolve_target(std::string_view base_folder, std::string_view target);

// Every event of `xml` to `on_event` until it returns false or the input ends; the
// tokenizer's error text when the XML is malformed.
template <class OnEvent>
std::expected<void, std::string> each_event(std::string_view xml, OnEvent&& on_event) {
  XmlReader reader(xml);
  for (;;) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error().message);
    if (event->kind == XmlEventKind::EndOfInput) return {};
    if (!on_event(*event)) return {};
  }
}

}  // namespace tavro::platform::detail

namespace tavro::platform::detail {

// The sheet kind a workbook relationship's type names (worksheet when unknown).
[[nodiscard]] SheetKind sheet_kind_of_relationship(std::string_view type);

// A cell reference's column and row, counted from 0 ("B3" gives 1 and 2); none when
// malformed. Positions beyond the largest sheet come back as they are.
struct CellPosition {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
};
[[nodiscard]] std::optional<CellPosition> parse_cell_reference(std::string_view reference);

// A decimal number as XML writes it; none when malformed.
[[nodiscard]] std::optional<double> parse_double(std::string_view text);

}  // namespace tavro::platform::detail
