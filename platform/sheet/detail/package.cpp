/*
 * Opens a workbook's ZIP archive only when both the end record's declared entry count and the
 * library's count stay within the limit. It then hands out parts whole or as streams, with one
 * decompressed-byte counter, shared by the package and every stream it opened, held against the
 * package budget. The XML, path, cell reference and number helpers the formats share follow.
 */
#include "platform/sheet/detail/package.hpp"

#include <vector>

namespace tavro::platform::detail {

std::optional<SheetPackage> SheetPackage::open(std::span<const std::uint8_t> bytes,
                                               const WorkbookLimits& limits) {
  // Counted from the end record before the library builds its whole directory.
  const auto declared = zip_declared_entry_count(bytes);
  if (!declared || *declared > limits.max_entries) return std::nullopt;
  auto archive = ZipArchive::open(bytes);
  if (!archive || archive->entry_count() > limits.max_entries) return std::nullopt;
  return SheetPackage(std::move(*archive), limits);
}

namespace {

std::string too_large(std::string_view name) {
  return "delen " + std::string(name) + " är orimligt stor (misstänkt arkivbomb)";
}

std::string cannot_read(std::string_view name, std::string_view why) {
  return "kunde inte läsa " + std::string(name) + ": " + std::string(why);
}

}  // namespace

bool PartStream::fill(std::string& buffer) {
  constexpr std::size_t PIECE = 1 << 16;
  if (failure_) return false;
  const std::size_t old = buffer.size();
  // Grows the buffer by 64 KiB so the entry reads straight into its tail; the resize below trims
  // it to what actually came.
  buffer.resize(old + PIECE);
  const auto got =
      entry_.read(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()) + old, PIECE));
  buffer.resize(old + (got ? *got : 0));
  if (!got) {
    failure_ = cannot_read(name_, got.error().message);
    return false;
  }
  bytes_read_ += *got;
  // bytes_read_ refers to the package's counter, so this budget covers every part read or streamed
  // so far, not this part alone.
  if (bytes_read_ > budget_) {
    failure_ = too_large(name_);
    // The piece that passed the budget is dropped, so the buffer keeps only bytes within it.
    buffer.resize(old);
    return false;
  }
  return *got > 0;
}

std::optional<PartStream> SheetPackage::stream(std::string_view name) {
  const auto entry = archive_.find(name);
  if (!entry) return std::nullopt;
  auto reader = archive_.open_entry(entry->index);
  if (!reader) return std::nullopt;
  return PartStream(std::move(*reader), std::string(name), bytes_read_, max_package_bytes_);
}

std::expected<std::optional<std::string>, std::string> SheetPackage::read(std::string_view name) {
  const auto entry = archive_.find(name);
  if (!entry) return std::optional<std::string>{};
  // The declared size is checked first, so a part claiming too much is refused before anything is
  // decompressed.
  if (entry->declared_size > max_part_bytes_ ||
      bytes_read_ + entry->declared_size > max_package_bytes_) {
    return std::unexpected(too_large(name));
  }
  // One byte past the part limit is asked for, so a part whose real size passes the limit is
  // caught below even when its declared size did not.
  auto bytes = archive_.read(entry->index, max_part_bytes_ + 1);
  if (!bytes) {
    // An entry that could not be opened counts as missing, like an absent one; only a failure
    // after opening is reported.
    if (!bytes.error().opened) return std::optional<std::string>{};
    return std::unexpected(cannot_read(name, bytes.error().message));
  }
  bytes_read_ += bytes->size();
  // The real size is checked again, and the bytes just read now count toward the package total.
  if (bytes->size() > max_part_bytes_ || bytes_read_ > max_package_bytes_) {
    return std::unexpected(too_large(name));
  }
  return std::optional<std::string>(std::in_place, bytes->begin(), bytes->end());
}

std::string_view local_name(std::string_view qualified) {
  // Everything after the last colon: "table:table-row" gives "table-row"; a name without a prefix
  // comes back whole.
  const auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::optional<std::string> attribute(const XmlEvent& element, std::string_view local) {
  for (const auto& attr : element.attributes) {
    if (local_name(attr.key) != local) continue;
    // A value that fails to unescape is passed over, so a later attribute with the same local name
    // may still answer.
    if (auto value = unescape_attribute_value(attr.raw_value)) return std::move(*value);
  }
  return std::nullopt;
}

bool is_element(const XmlEvent& event) {
  return event.kind == XmlEventKind::StartElement || event.kind == XmlEventKind::EmptyElement;
}

std::unordered_map<std::string, Relationship> relationships(std::string_view xml) {
  std::unordered_map<std::string, Relationship> map;
  (void)each_event(xml, [&](const XmlEvent& event) {
    if (is_element(event) && local_name(event.name) == "Relationship") {
      auto id = attribute(event, "Id");
      auto target = attribute(event, "Target");
      if (id && target) {
        map.insert_or_assign(std::move(*id), Relationship{std::move(*target),
                                                          attribute(event, "Type").value_or("")});
      }
    }
    return true;
  });
  return map;
}

std::string resolve_target(std::string_view base_folder, std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::vector<std::string_view> stack;
  const auto push_segments = [&stack](std::string_view path) {
    while (!path.empty()) {
      const auto slash = path.find('/');
      const auto segment = path.substr(0, slash);
      // ".." pops one segment and stops at the root: "xl" and "../docProps/app.xml" give
      // "docProps/app.xml", and extra ".." do nothing.
      if (segment == "..") {
        if (!stack.empty()) stack.pop_back();
      } else if (!segment.empty() && segment != ".") {
        stack.push_back(segment);
      }
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  };
  push_segments(base_folder);
  push_segments(target);
  std::string out;
  for (const auto segment : stack) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

}  // namespace tavro::platform::detail

#include <charconv>

namespace tavro::platform::detail {

SheetKind sheet_kind_of_relationship(std::string_view type) {
  const auto slash = type.rfind('/');
  const auto last = slash == std::string_view::npos ? type : type.substr(slash + 1);
  if (last == "chartsheet") return SheetKind::ChartSheet;
  if (last == "dialogsheet") return SheetKind::DialogSheet;
  if (last == "xlMacrosheet" || last == "xlIntlMacrosheet") return SheetKind::MacroSheet;
  return SheetKind::Worksheet;
}

std::optional<CellPosition> parse_cell_reference(std::string_view reference) {
  CellPosition position;
  std::size_t i = 0;
  std::uint64_t column = 0;
  // Letters are read as bijective base 26, at most eight: "A" is 1, "Z" 26, "AA" 27, made 0-based
  // below.
  for (; i < reference.size() && i < 8; ++i) {
    char c = reference[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
  }
  // No letters, or no digits after them, is malformed; a ninth letter stays among the digits and
  // fails there.
  if (i == 0 || i == reference.size()) return std::nullopt;
  std::uint64_t row = 0;
  const auto digits = reference.substr(i);
  // Twelve digits keep the row far below the 64-bit range, so the sum cannot overflow.
  if (digits.size() > 12) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Rows are numbered from 1, so "A0" is malformed.
  if (row == 0) return std::nullopt;
  position.row = row - 1;
  position.column = column - 1;
  return position;
}

std::optional<double> parse_double(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  // from_chars rejects a leading '+', so it is stripped here; what is left must then be consumed
  // whole.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace tavro::platform::detail
