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
#include <utility>

#include "platform/sheet/workbook.hpp"
#include "platform/xml/reader.hpp"
#include "platform/zip/reader.hpp"

namespace tavro::platform::detail {

// A part read piece by piece for an XmlReader, under the package's budget of
// decompressed bytes but not the limit of one part: the reader stops once it has
// enough. Belongs to the package that opened it and must not outlive it.
class PartStream {
 public:
  // Appends the next piece to `buffer`; false at the end of the part, or when it failed.
  bool fill(std::string& buffer);
  // Why the part ended before its end: damaged, or over the package's budget.
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

 private:
  friend class SheetPackage;
  PartStream(ZipEntryReader entry, std::string name, std::uint64_t& bytes_read,
             std::uint64_t budget)
      : entry_(std::move(entry)),
        name_(std::move(name)),
        bytes_read_(bytes_read),
        budget_(budget) {}
  ZipEntryReader entry_;
  std::string name_;
  std::uint64_t& bytes_read_;
  std::uint64_t budget_;
  std::optional<std::string> failure_;
};

class SheetPackage {
 public:
  // None when the bytes are no ZIP archive or it has more entries than allowed.
  [[nodiscard]] static std::optional<SheetPackage> open(std::span<const std::uint8_t> bytes,
                                                        const WorkbookLimits& limits);

  [[nodiscard]] bool has(std::string_view name) const { return archive_.find(name).has_value(); }
  // The part; none when missing or not openable; a failure text when it is over a
  // limit (declared or read, or the package's total) or damaged.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> read(std::string_view name);
  // The part opened as a stream; none when missing or not openable.
  [[nodiscard]] std::optional<PartStream> stream(std::string_view name);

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

// Every event of `reader` to `on_event` until it returns false or the input ends; the
// tokenizer's error when the XML is malformed or nests too deep.
template <class OnEvent>
std::expected<void, XmlError> each_event(XmlReader& reader, OnEvent&& on_event) {
  for (;;) {
    auto event = reader.next();
    if (!event) return std::unexpected(std::move(event.error()));
    if (event->kind == XmlEventKind::EndOfInput) return {};
    if (!on_event(*event)) return {};
  }
}

template <class OnEvent>
std::expected<void, XmlError> each_event(std::string_view xml, OnEvent&& on_event) {
  XmlReader reader(xml);
  return each_event(reader, std::forward<OnEvent>(on_event));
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
