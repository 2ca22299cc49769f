/*
 * Routes a queued document to a reader by its media type. Most types go through a plain
 * bytes-to-document function, while PDFs go to the ReaderContext's extractor. Images get text
 * recognition from that extractor and then, when little text came back, the picture itself for the
 * vision pass. pdf_failure maps PdfErrors to stops that leave the row queued, wait for its drive,
 * end the run or end the document.
 */
#include "core/index/reader_dispatch.hpp"

#include "core/extract/docx.hpp"
#include "core/extract/email.hpp"
#include "core/extract/html.hpp"
#include "core/extract/legacy_powerpoint.hpp"
#include "core/extract/legacy_word.hpp"
#include "core/extract/markdown.hpp"
#include "core/extract/ocr.hpp"
#include "core/extract/odf.hpp"
#include "core/extract/pdf_errors.hpp"
#include "core/extract/pdf_extractor.hpp"
#include "core/extract/pdf_pages.hpp"
#include "core/extract/pptx.hpp"
#include "core/extract/readers.hpp"
#include "core/extract/rtf.hpp"
#include "core/extract/sheet.hpp"
#include "core/extract/text.hpp"

namespace tavro {
namespace {

// The readers built so far; a media type whose reader is not here yet ends with
// "mediatypen {} stöds inte".
DocumentReader reader_function(ReaderKind kind) {
  // Pdf and Image map to nullptr like any unbuilt kind: they need more than bytes and are handled
  // in dispatch_to_reader before this is called.
  switch (kind) {
    case ReaderKind::PlainText: return extract_plain_text;
    case ReaderKind::Markdown: return extract_markdown;
    case ReaderKind::Docx: return extract_docx;
    case ReaderKind::Pptx: return extract_pptx;
    case ReaderKind::Odf: return extract_odf;
    case ReaderKind::Html: return extract_html;
    case ReaderKind::Email: return extract_email;
    case ReaderKind::Rtf: return extract_rtf;
    case ReaderKind::Word97: return extract_word97;
    case ReaderKind::PowerPoint97: return extract_powerpoint97;
    case ReaderKind::Spreadsheet: return extract_spreadsheet;
    default: return nullptr;
  }
}

// The extension of the last path segment, lowered in ASCII only: "docs/Scan.JPG" gives "jpg",
// while ".bashrc" (dot at 0) and "a.b/readme" (no dot after the slash) give "".
std::string lower_extension(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Only the title is set, with no blocks or images: the start for an image, and for a text-less PDF
// whose pictures are described.
ExtractedDocument empty_document(std::string_view title) {
  ExtractedDocument document;
  document.title = std::string(title);
  return document;
}

// A child that finds no PDF engine leaves the document for a run after the engine is
// installed, one whose drive failed for the drive's return, one that could not be started
// for this process's shortage ends the run; every other failure is the document's.
DispatchStop pdf_failure(const PdfError& error) {
  if (std::holds_alternative<PdfError::Missing>(error.value)) return LeaveQueued{};
  if (const auto* drive = std::get_if<PdfError::Unreachable>(&error.value)) {
    return DriveFailed{drive->message};
  }
  if (const auto* shortage = std::get_if<PdfError::Shortage>(&error.value)) {
    return ShortOf{shortage->code};
  }
  return ErrorText{pdf_error_message(error)};
}

DispatchResult image_path(const ReaderContext& readers, const std::filesystem::path& path,
                          std::string_view rel_path, const Bytes& bytes,
                          std::string_view fallback_title) {
  ExtractedDocument document = empty_document(fallback_title);
  if (readers.ocr_enabled) {
    // With OCR on but no extractor nothing can be recognised yet, so the row waits rather than
    // being stored without its text.
    if (!readers.pdf_extractor) return std::unexpected(LeaveQueued{});
    auto text = readers.pdf_extractor->ocr_image(path);
    if (!text) return std::unexpected(pdf_failure(text.error()));
    // Recognised text that yields no document keeps the empty one, so the picture may still be
    // described.
    if (auto recognised = ocr_text_to_document(*text, fallback_title)) {
      document = std::move(*recognised);
    }
  }
  // With OCR off the block count is zero, so an image whose type vision_media_type accepts is
  // always passed on when a describer exists. Setting after_block to the block count puts the
  // picture after all recognised text.
  if (count_alphanumerics(document.blocks) <= MAX_ALNUMS_OF_A_DESCRIBED_IMAGE &&
      readers.image_describer) {
    if (auto media_type = vision_media_type(lower_extension(rel_path))) {
      document.images.push_back(DocumentImage{.bytes = bytes,
                                              .media_type = std::move(*media_type),
                                              .page = std::nullopt,
                                              .after_block = document.blocks.size()});
    }
  }
  return document;
}

}  // namespace

// Pdf and Image count as read even without an extractor: dispatch_to_reader then leaves them
// queued instead of refusing them.
bool has_reader(std::string_view media_type) {
  const auto entry = reader_for_media_type(media_type);
  if (!entry) return false;
  switch (entry->reader) {
    case ReaderKind::Pdf:
    case ReaderKind::Image: return true;
    default: return reader_function(entry->reader) != nullptr;
  }
}

DispatchResult dispatch_to_reader(const ReaderContext& readers, std::string_view media_type,
                                  const std::filesystem::path& path, std::string_view rel_path,
                                  const Bytes& bytes, std::string_view fallback_title) {
  const auto entry = reader_for_media_type(media_type);
  // Without a PDF extractor nothing is known about the file yet: it waits either way.
  if (entry && entry->reader == ReaderKind::Pdf && !readers.pdf_extractor) {
    return std::unexpected(LeaveQueued{});
  }
  // A null entry fails has_reader, so entry is dereferenced below only when it exists.
  if (!has_reader(media_type)) {
    return std::unexpected(ErrorText{unsupported_media_type_text(media_type)});
  }
  switch (entry->reader) {
    case ReaderKind::Pdf: return read_pdf_document(readers, path, fallback_title);
    case ReaderKind::Image: return image_path(readers, path, rel_path, bytes, fallback_title);
    default: break;
  }
  // has_reader has already shown this function is non-null for the remaining kinds.
  auto document = reader_function(entry->reader)(bytes, fallback_title);
  if (!document) return std::unexpected(document.error());
  return std::move(*document);
}

DispatchResult read_pdf_document(const ReaderContext& readers, const std::filesystem::path& path,
                                 std::string_view fallback_title) {
  if (!readers.pdf_extractor) return std::unexpected(LeaveQueued{});
  const bool describe = readers.image_describer != nullptr;
  // Page images are asked for only when there is a describer to use them.
  auto extraction = readers.pdf_extractor->read_pdf_with(path, readers.ocr_enabled, describe);
  if (!extraction) return std::unexpected(pdf_failure(extraction.error()));
  ExtractResult document =
      pdf_pages_to_document(extraction->pages, extraction->ocr_pages, fallback_title);
  // The page images alone may still carry a PDF without text.
  if (!document && std::holds_alternative<ExtractError::ScannedPdf>(document.error().value) &&
      describe && !extraction->visuals.empty()) {
    // Swaps the ScannedPdf error for an empty document so the page images have something to attach
    // to.
    document = empty_document(fallback_title);
  }
  // attach_pdf_visuals takes the result whether it holds a document or an error, and its error
  // becomes the dispatch's stop.
  auto result = attach_pdf_visuals(std::move(document), std::move(extraction->visuals));
  if (!result) return std::unexpected(result.error());
  return std::move(*result);
}

}  // namespace tavro
