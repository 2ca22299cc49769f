#include "core/index/media_types.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tavro {
namespace {

struct Entry {
  std::string_view extension;
  std::string_view media_type;
  bool supported;
};

constexpr std::string_view DOCX =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view XLSX =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view PPTX =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";

// Every image extension has this literal media type; readers that need the exact type
// derive it from the extension.
constexpr std::string_view IMAGE = "image/*";

constexpr std::array ENTRIES = {
    Entry{"md", "text/markdown", true},
    Entry{"markdown", "text/markdown", true},
    Entry{"txt", "text/plain", true},
    Entry{"text", "text/plain", true},
    Entry{"htm", "text/html", true},
    Entry{"html", "text/html", true},
    Entry{"eml", "message/rfc822", true},
    Entry{"rtf", "application/rtf", true},
    Entry{"pdf", "application/pdf", true},
    Entry{"doc", "application/msword", true},
    Entry{"docx", DOCX, true},
    Entry{"xls", "application/vnd.ms-excel", true},
    Entry{"xlsx", XLSX, true},
    Entry{"ppt", "application/vnd.ms-powerpoint", true},
    Entry{"pptx", PPTX, true},
    Entry{"odt", "application/vnd.oasis.opendocument.text", true},
    Entry{"ods", "application/vnd.oasis.opendocument.spreadsheet", true},
    Entry{"odp", "application/vnd.oasis.opendocument.presentation", true},
    Entry{"png", IMAGE, true},
    Entry{"jpg", IMAGE, true},
    Entry{"jpeg", IMAGE, true},
    Entry{"gif", IMAGE, true},
    Entry{"bmp", IMAGE, true},
    Entry{"tif", IMAGE, true},
    Entry{"tiff", IMAGE, true},
    Entry{"msg", "application/vnd.ms-outlook", false},
};

// The longest extension in the table; a longer one cannot match.
constexpr std::size_t LONGEST_EXTENSION = [] {
  std::size_t longest = 0;
  for (const auto& entry : ENTRIES) longest = std::max(longest, entry.extension.size());
  return longest;
}();

}  // namespace

// Called for every file the scan lists, so it lower-cases into a small buffer instead of
// allocating. Only ASCII letters fold: the table holds nothing else.
std::optional<MediaType> media_type_for_extension(std::string_view extension) {
  if (extension.size() > LONGEST_EXTENSION) return std::nullopt;
  std::array<char, LONGEST_EXTENSION> buffer{};
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view lower(buffer.data(), extension.size());
  for (const auto& entry : ENTRIES) {
    if (entry.extension == lower) return MediaType{entry.media_type, entry.supported};
  }
  return std::nullopt;
}

}  // namespace tavro
