/*
 * Package helpers shared by the ZIP-and-XML readers. open_zip_package checks the entry count
 * declared in the end record before the library builds its directory, and checks the library's own
 * count afterwards. read_zip_part charges every part it reads to the package's bytes_read, so all
 * reads through one OfficePackage share one budget. The XML helpers turn attributes and text
 * events into strings. parse_relationships and resolve_relationship_target map relationship Ids to
 * part paths, and read_guarded turns any exception escaping a reader into an Unreadable error.
 */
#include "core/extract/office_package.hpp"

#include <fmt/format.h>

#include <exception>

#include "core/extract/office_package_walk.hpp"
#include "core/unicode.hpp"

namespace tavro {

std::expected<OfficePackage, std::string> open_zip_package(ByteSpan bytes,
                                                           std::string_view format_name) {
  const std::string invalid = fmt::format(
      "filen är inte ett giltigt {}-dokument (skadad eller lösenordsskyddad)", format_name);
  // The library builds its whole directory on opening; a count from the end record
  // refuses an archive of millions of tiny entries before that.
  const auto declared = platform::zip_declared_entry_count(bytes);
  if (!declared) return std::unexpected(invalid);
  if (*declared > MAX_PACKAGE_ENTRIES) return std::unexpected(std::string(TOO_MANY_ENTRIES_TEXT));
  auto archive = platform::ZipArchive::open(bytes);
  if (!archive) return std::unexpected(invalid);
  // The library's own count is checked as well, since it need not match the declared one.
  if (archive->entry_count() > MAX_PACKAGE_ENTRIES) {
    return std::unexpected(std::string(TOO_MANY_ENTRIES_TEXT));
  }
  return OfficePackage(std::move(*archive));
}

std::expected<std::optional<std::string>, std::string> read_zip_part(OfficePackage& package,
                                                                     std::string_view part_name) {
  const auto entry = package.archive().find(part_name);
  if (!entry) return std::optional<std::string>{};
  // The declared size is checked before anything is inflated. With 200 MiB already read, a part
  // declaring 60 MiB would reach 260 MiB and is refused unread.
  if (entry->declared_size > MAX_PART_BYTES ||
      package.bytes_read + entry->declared_size > MAX_PACKAGE_READ_BYTES) {
    return std::unexpected(std::string(ARCHIVE_BOMB_TEXT));
  }
  // The limit passed is one byte over MAX_PART_BYTES, so a result larger than MAX_PART_BYTES shows
  // the part exceeded its limit.
  auto bytes = package.archive().read(entry->index, MAX_PART_BYTES + 1);
  if (!bytes) {
    // An entry the library cannot open at all (encrypted, an unknown method) counts as
    // missing; a failure while inflating is a damaged part.
    if (!bytes.error().opened) return std::optional<std::string>{};
    return std::unexpected(fmt::format("kunde inte läsa {}: {}", part_name, bytes.error().message));
  }
  package.bytes_read += bytes->size();
  if (bytes->size() > MAX_PART_BYTES || package.bytes_read > MAX_PACKAGE_READ_BYTES) {
    return std::unexpected(std::string(ARCHIVE_BOMB_TEXT));
  }
  return std::optional<std::string>(std::in_place, bytes->begin(), bytes->end());
}

std::string_view xml_local_name(std::string_view qualified_name) {
  const auto colon = qualified_name.rfind(':');
  // "text:p" gives "p", and "a:b:c" gives "c".
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

std::optional<std::string> xml_attribute(const platform::XmlEvent& element,
                                         std::string_view local_name) {
  for (const auto& attribute : element.attributes) {
    if (xml_local_name(attribute.key) != local_name) continue;
    // An attribute whose value fails to unescape is skipped, and the search goes on to later
    // attributes with the same local name.
    if (auto value = platform::unescape_attribute_value(attribute.raw_value)) {
      return std::move(*value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> xml_text(const platform::XmlEvent& event) {
  if (event.kind == platform::XmlEventKind::Text) {
    return platform::normalize_line_ends(event.name);
  }
  if (event.kind != platform::XmlEventKind::EntityReference) return std::nullopt;
  // An unknown reference gives an empty string rather than none, so callers still treat the event
  // as text.
  if (const auto text = platform::predefined_entity(event.name)) return std::string(*text);
  std::string out;
  if (const auto character = platform::character_reference(event.name)) {
    append_utf8(out, *character);
  }
  return out;
}

RelationshipMap parse_relationships(const std::optional<std::string>& bytes) {
  RelationshipMap map;
  if (!bytes) return map;
  // A fault ends the walk silently with the relationships found before it.
  (void)walk_xml(*bytes, [&](const platform::XmlEvent& event) {
    if (!is_element(event) || xml_local_name(event.name) != "Relationship") return;
    auto id = xml_attribute(event, "Id");
    auto target = xml_attribute(event, "Target");
    if (!id || !target) return;
    map.insert_or_assign(
        std::move(*id),
        PackageRelationship{std::move(*target), xml_attribute(event, "Type").value_or("")});
  });
  return map;
}

std::string resolve_relationship_target(std::string_view base_folder, std::string_view target) {
  // With base "ppt/slides", the target "../media/image1.png" gives "ppt/media/image1.png", and
  // "/word/document.xml" gives "word/document.xml".
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::vector<std::string_view> stack;
  const auto each_segment = [](std::string_view path, auto&& visit) {
    std::size_t start = 0;
    // Looping while start ≤ size makes an empty path or a trailing slash yield one final empty
    // segment, which both visitors skip.
    while (start <= path.size()) {
      const auto slash = path.find('/', start);
      const auto end = slash == std::string_view::npos ? path.size() : slash;
      visit(path.substr(start, end - start));
      start = end + 1;
    }
  };
  each_segment(base_folder, [&](std::string_view segment) {
    if (!segment.empty()) stack.push_back(segment);
  });
  each_segment(target, [&](std::string_view segment) {
    if (segment.empty() || segment == ".") return;
    if (segment == "..") {
      // A ".." at the root is ignored, so the result never climbs above the package root.
      if (!stack.empty()) stack.pop_back();
      return;
    }
    stack.push_back(segment);
  });
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out += stack[i];
  }
  return out;
}

ExtractError unreadable(std::string reason) {
  return ExtractError(ExtractError::Unreadable{std::move(reason)});
}

ExtractResult read_guarded(DocumentReader read, ByteSpan bytes,
                           std::string_view fallback_title) noexcept {
  try {
    return read(bytes, fallback_title);
  } catch (...) {
    try {
      return std::unexpected(unreadable("filen kunde inte läsas (oväntat fel i läsaren)"));
    } catch (...) {
      // Not even the error text could be made: the process is out of memory.
      std::terminate();
    }
  }
}

}  // namespace tavro
