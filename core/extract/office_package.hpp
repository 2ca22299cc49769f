// What the readers of ZIP-and-XML documents (Word, PowerPoint, OpenDocument, and the
// spreadsheets later) share: opening the package with a limit on its entries, reading
// one part with a limit on its size, picking XML attributes by local name, turning an
// XML event into text, and the relationships parts that link one part to another.
// Nothing here knows a particular format.
//
// Threads: an OfficePackage belongs to the one reader call that opened it; the other
// functions are pure. Failure texts are Swedish and go unchanged into
// ExtractError::Unreadable ("dokumentet kan inte läsas: {}").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/extract/document.hpp"
#include "platform/xml/reader.hpp"
#include "platform/zip/reader.hpp"

namespace tavro {

inline constexpr std::uint64_t MAX_PACKAGE_ENTRIES = 20'000;
inline constexpr std::uint64_t MAX_PART_BYTES = 67'108'864;  // 64 MiB
// All parts read through read_zip_part together: per-part limits alone let a small deck
// list one huge part thousands of times.
inline constexpr std::uint64_t MAX_PACKAGE_READ_BYTES = 268'435'456;  // 256 MiB

inline constexpr std::string_view ARCHIVE_BOMB_TEXT =
    "en del av dokumentet är orimligt stor (misstänkt arkivbomb)";
inline constexpr std::string_view TOO_MANY_ENTRIES_TEXT = "arkivet innehåller orimligt många filer";

// One opened archive over one file's bytes, which it borrows.
class OfficePackage {
 public:
  explicit OfficePackage(platform::ZipArchive archive) : archive_(std::move(archive)) {}

  const platform::ZipArchive& archive() const { return archive_; }
  // Bytes read so far through read_zip_part, against MAX_PACKAGE_READ_BYTES.
  std::uint64_t bytes_read = 0;

 private:
  platform::ZipArchive archive_;
};

// The package, or "filen är inte ett giltigt {format_name}-dokument (skadad eller
// lösenordsskyddad)", or TOO_MANY_ENTRIES_TEXT when its directory declares more than
// 20 000 entries (refused before the directory is built).
[[nodiscard]] std::expected<OfficePackage, std::string> open_zip_package(
    ByteSpan bytes, std::string_view format_name);

// The part's bytes; none when there is no such part or it cannot be opened (not an
// error). Fails with ARCHIVE_BOMB_TEXT when the part declares or holds more than 64 MiB
// (checked before decompressing, then on the bytes read) or when the package's parts
// would add up to more than 256 MiB, and with "kunde inte läsa {part}: {why}" when
// decompression fails.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_zip_part(
    OfficePackage& package, std::string_view part_name);

// The part of a qualified name after its last ':', or the whole name.
[[nodiscard]] std::string_view xml_local_name(std::string_view qualified_name);

// The value, normalised and unescaped, of the first attribute with this local name
// whose value unescapes (an attribute naming an unknown entity does not count); none
// when no attribute qualifies.
[[nodiscard]] std::optional<std::string> xml_attribute(const platform::XmlEvent& element,
                                                       std::string_view local_name);

// Text: its line ends normalised. A reference to a predefined entity or a valid
// character: that text; any other reference: the empty text. Every other event: none.
[[nodiscard]] std::optional<std::string> xml_text(const platform::XmlEvent& event);

struct PackageRelationship {
  std::string target;  // as written
  std::string type;    // empty when absent
  bool operator==(const PackageRelationship&) const = default;
};
using RelationshipMap = std::unordered_map<std::string, PackageRelationship>;

// Id → relationship of a relationships part; a later Id replaces an earlier one.
// Missing bytes give an empty map; malformed XML keeps what came before the fault.
[[nodiscard]] RelationshipMap parse_relationships(const std::optional<std::string>& bytes);

// The part a target names from `base_folder`: an absolute target loses its '/', any
// other is resolved segment by segment ("." dropped, ".." pops when it can).
[[nodiscard]] std::string resolve_relationship_target(std::string_view base_folder,
                                                      std::string_view target);

// A decimal number of type T: digits with an optional leading '+', nothing else; none
// when empty, malformed or too large for T.
template <class T>
[[nodiscard]] std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (static_cast<T>(-1) - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// The Unreadable error of a reader's failure text.
[[nodiscard]] ExtractError unreadable(std::string reason);

// The reader boundary: `read`'s result, or, when anything escapes it, Unreadable with
// "filen kunde inte läsas (oväntat fel i läsaren)" and nothing of the half-built document.
[[nodiscard]] ExtractResult read_guarded(DocumentReader read, ByteSpan bytes,
                                         std::string_view fallback_title) noexcept;

}  // namespace tavro
