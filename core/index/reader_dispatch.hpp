// Which reader turns a queued document's bytes into an ExtractedDocument, by its media
// type, with the two paths that need more than bytes: PDFs (the PDF child, when there
// is one) and images (text recognition, then the picture itself for the vision pass).
//
// Threads: the indexing job's thread; the ReaderContext's shared members may be used
// from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/extract/document.hpp"
#include "core/extract/reader_context.hpp"

namespace tavro {

// An image whose recognised text holds at most this many letters and digits is also
// handed to the vision pass: so little text says the picture matters more than it.
inline constexpr std::size_t MAX_ALNUMS_OF_A_DESCRIBED_IMAGE = 149;

// The dispatch leaves the document queued for a later run (no PDF child, or its reader
// is not installed).
struct LeaveQueued {};
// The dispatch ends the document with this error text.
struct ErrorText {
  std::string text;
};
// The file's drive or connection failed while the PDF child read it, after the file was
// hashed here: the row waits for the drive like one whose read failed here. The text is
// the system's, with its code.
struct DriveFailed {
  std::string text;
};
// The PDF child, or its reader thread, could not be started for want of this process's
// descriptors, memory or room for one more thread or process (the errno): nothing of the
// file; the run ends there, the row as it was.
struct ShortOf {
  int code = 0;
};
using DispatchStop = std::variant<ExtractError, LeaveQueued, ErrorText, DriveFailed, ShortOf>;
using DispatchResult = std::expected<ExtractedDocument, DispatchStop>;

// True when documents of `media_type` are read (a PDF or an image may still wait for the
// PDF child), false when dispatch_to_reader ends them with "mediatypen {} stöds inte".
// A row refused that way is queued again by the next scan once this turns true.
[[nodiscard]] bool has_reader(std::string_view media_type);

// Reads the document at `path` (its bytes already in `bytes`, except for a PDF) with
// the reader of `media_type`; a media type without a reader ends with
// "mediatypen {} stöds inte".
[[nodiscard]] DispatchResult dispatch_to_reader(const ReaderContext& readers,
                                                std::string_view media_type,
                                                const std::filesystem::path& path,
                                                std::string_view rel_path, const Bytes& bytes,
                                                std::string_view fallback_title);

// The PDF path: the page texts (recognised ones too when OCR is on) and, with an image
// describer, the page images, from the PDF child; pages become blocks
// (core/extract/pdf_pages.hpp) and the images wait for the vision pass. Left queued
// without a PDF extractor or when the child finds no PDF engine; DriveFailed when the
// child's read failed for the drive (PdfError::Unreachable; so too for text recognition
// of an image file); any other PdfError ends with its Swedish text. A PDF without text
// but with page images to describe goes on as a document without blocks; otherwise it
// is ScannedPdf.
[[nodiscard]] DispatchResult read_pdf_document(const ReaderContext& readers,
                                               const std::filesystem::path& path,
                                               std::string_view fallback_title);

}  // namespace tavro
