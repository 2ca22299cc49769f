/*
 * Maps media types to a reader kind and a byte cap through one fixed table, and builds the two
 * document error texts. reader_for_media_type finds the entry; exceeds_size_cap and
 * file_too_large_text then work from that entry's cap, and unsupported_media_type_text covers a
 * lookup that finds none.
 */
#include "core/extract/readers.hpp"

#include <fmt/format.h>

#include <array>

namespace tavro {
namespace {

// Each media type appears once. The two OpenDocument text and presentation types share
// ReaderKind::Odf, and three workbook formats share Spreadsheet.
constexpr std::array READERS = {
    ReaderEntry{"text/plain", ReaderKind::PlainText, TEXT_SIZE_CAP},
    ReaderEntry{"text/markdown", ReaderKind::Markdown, TEXT_SIZE_CAP},
    ReaderEntry{"text/html", ReaderKind::Html, DEFAULT_SIZE_CAP},
    ReaderEntry{"message/rfc822", ReaderKind::Email, DEFAULT_SIZE_CAP},
    ReaderEntry{"image/*", ReaderKind::Image, DEFAULT_SIZE_CAP},
    ReaderEntry{"application/pdf", ReaderKind::Pdf, std::nullopt},
    ReaderEntry{"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                ReaderKind::Docx, DEFAULT_SIZE_CAP},
    ReaderEntry{"application/vnd.openxmlformats-officedocument.presentationml.presentation",
                ReaderKind::Pptx, DEFAULT_SIZE_CAP},
    ReaderEntry{"application/vnd.oasis.opendocument.text", ReaderKind::Odf, DEFAULT_SIZE_CAP},
    ReaderEntry{"application/vnd.oasis.opendocument.presentation", ReaderKind::Odf,
                DEFAULT_SIZE_CAP},
    ReaderEntry{"application/rtf", ReaderKind::Rtf, DEFAULT_SIZE_CAP},
    ReaderEntry{"application/vnd.ms-excel", ReaderKind::Spreadsheet, DEFAULT_SIZE_CAP},
    ReaderEntry{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                ReaderKind::Spreadsheet, DEFAULT_SIZE_CAP},
    ReaderEntry{"application/vnd.oasis.opendocument.spreadsheet", ReaderKind::Spreadsheet,
                DEFAULT_SIZE_CAP},
    ReaderEntry{"application/msword", ReaderKind::Word97, DEFAULT_SIZE_CAP},
    ReaderEntry{"application/vnd.ms-powerpoint", ReaderKind::PowerPoint97, DEFAULT_SIZE_CAP},
};

}  // namespace

std::optional<ReaderEntry> reader_for_media_type(std::string_view media_type) {
  for (const auto& entry : READERS) {
    if (entry.media_type == media_type) return entry;
  }
  return std::nullopt;
}

bool exceeds_size_cap(const ReaderEntry& entry, std::uint64_t size) {
  // An entry without a cap (PDF) is never over it, and a file of exactly the cap is still read:
  // 26'214'400 bytes under TEXT_SIZE_CAP passes.
  return entry.size_cap && size > *entry.size_cap;
}

std::string file_too_large_text(std::uint64_t cap) {
  // Integer division rounds down: TEXT_SIZE_CAP gives 26214400 / 1048576 = 25 and DEFAULT_SIZE_CAP
  // gives 100.
  return fmt::format("filen är för stor (över {} MB)", cap / (1024 * 1024));
}

std::string unsupported_media_type_text(std::string_view media_type) {
  return fmt::format("mediatypen {} stöds inte", media_type);
}

}  // namespace tavro
