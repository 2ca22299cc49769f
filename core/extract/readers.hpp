// Which reader indexing calls for each media type, and how large a file it reads at
// most. Indexing looks the media type up (it comes from media_type_for_extension in
// core/index/media_types.hpp), refuses files over the cap without reading them, and
// dispatches on `ReaderKind`; readers apply further limits of their own.
//
// Thread-safe: constant data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

enum class ReaderKind : std::uint8_t {
  PlainText,     // extract_plain_text
  Markdown,      // extract_markdown
  Html,          // extract_html
  Email,         // extract_email
  Image,         // ocr_image, ocr_text_to_document, then image description
  Pdf,           // read_pdf_with, pdf_pages_to_document, attach_pdf_visuals
  Docx,          // extract_docx
  Pptx,          // extract_pptx
  Odf,           // extract_odf (text and presentation)
  Rtf,           // extract_rtf
  Spreadsheet,   // extract_spreadsheet (xls, xlsx, ods)
  Word97,        // extract_word97
  PowerPoint97,  // extract_powerpoint97
};

inline constexpr std::uint64_t TEXT_SIZE_CAP = 26'214'400;      // 25 MiB
inline constexpr std::uint64_t DEFAULT_SIZE_CAP = 104'857'600;  // 100 MiB

struct ReaderEntry {
  std::string_view media_type;
  ReaderKind reader;
  // Files larger than this many bytes are not read; none for PDF, whose extractor
  // enforces its own limit.
  std::optional<std::uint64_t> size_cap;
};

// The entry of an exact media type ("image/*" for every image), or none for a type no
// reader handles (for example "application/vnd.ms-outlook").
[[nodiscard]] std::optional<ReaderEntry> reader_for_media_type(std::string_view media_type);

// True when a file of `size` bytes is over the entry's cap.
[[nodiscard]] bool exceeds_size_cap(const ReaderEntry& entry, std::uint64_t size);

// "filen är för stor (över 25 MB)": the document error for a file over `cap` bytes,
// the cap written in whole MiB.
[[nodiscard]] std::string file_too_large_text(std::uint64_t cap);

// "mediatypen {media_type} stöds inte": the document error for a type outside the table.
[[nodiscard]] std::string unsupported_media_type_text(std::string_view media_type);

}  // namespace tavro
