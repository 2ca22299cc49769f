#include "core/extract/readers.hpp"

#include <fmt/format.h>

#include <array>

namespace tavro {
namespace {

constexpr std::array kReaders = {
    ReaderEntry{"text/plain", ReaderKind::PlainText, kTextSizeCap},
    ReaderEntry{"text/markdown", ReaderKind::Markdown, kTextSizeCap},
    ReaderEntry{"text/html", ReaderKind::Html, kDefaultSizeCap},
    ReaderEntry{"message/rfc822", ReaderKind::Email, kDefaultSizeCap},
    ReaderEntry{"image/*", ReaderKind::Image, kDefaultSizeCap},
    ReaderEntry{"application/pdf", ReaderKind::Pdf, std::nullopt},
    ReaderEntry{"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                ReaderKind::Docx, kDefaultSizeCap},
    ReaderEntry{"application/vnd.openxmlformats-officedocument.presentationml.presentation",
                ReaderKind::Pptx, kDefaultSizeCap},
    ReaderEntry{"application/vnd.oasis.opendocument.text", ReaderKind::Odf, kDefaultSizeCap},
    ReaderEntry{"application/vnd.oasis.opendocument.presentation", ReaderKind::Odf,
                kDefaultSizeCap},
    ReaderEntry{"application/rtf", ReaderKind::Rtf, kDefaultSizeCap},
    ReaderEntry{"application/vnd.ms-excel", ReaderKind::Spreadsheet, kDefaultSizeCap},
    ReaderEntry{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                ReaderKind::Spreadsheet, kDefaultSizeCap},
    ReaderEntry{"application/vnd.oasis.opendocument.spreadsheet", ReaderKind::Spreadsheet,
                kDefaultSizeCap},
    ReaderEntry{"application/msword", ReaderKind::Word97, kDefaultSizeCap},
    ReaderEntry{"application/vnd.ms-powerpoint", ReaderKind::PowerPoint97, kDefaultSizeCap},
};

}  // namespace

std::optional<ReaderEntry> reader_for_media_type(std::string_view media_type) {
  for (const auto& entry : kReaders) {
    if (entry.media_type == media_type) return entry;
  }
  return std::nullopt;
}

bool exceeds_size_cap(const ReaderEntry& entry, std::uint64_t size) {
  return entry.size_cap && size > *entry.size_cap;
}

std::string file_too_large_text(std::uint64_t cap) {
  return fmt::format("filen är för stor (över {} MB)", cap / (1024 * 1024));
}

std::string unsupported_media_type_text(std::string_view media_type) {
  return fmt::format("mediatypen {} stöds inte", media_type);
}

}  // namespace tavro
