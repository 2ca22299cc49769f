// PDF files are never read inside the main process: a PdfExtractor reads them (and
// recognises the text of single image files) through a child process. This header
// holds the interface, its result records and its error; the implementation that
// runs the child is PdfHelper (core/extract/pdf_client.hpp).
//
// An extractor is immutable and may be used from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.hpp"

namespace tavro {

// One page rendered as a picture for the vision model.
struct PageImage {
  std::uint32_t page = 0;  // counted from 1
  Bytes png;
};

struct PdfExtraction {
  std::vector<std::string> pages;        // index i is page i + 1
  std::vector<std::uint32_t> ocr_pages;  // pages whose text was recognised, ascending
  std::vector<PageImage> visuals;        // in page order
};

struct PdfError {
  struct Missing {  // the PDF engine cannot be loaded in the child
    std::string message;
  };
  struct Password {};
  struct Damaged {
    std::string message;
  };
  struct TooLarge {};
  struct Timeout {};
  struct Other {
    std::string message;
  };
  // The file's drive or connection failed while it was read (a failing disk, a stick
  // pulled, a share that dropped); the file itself may be whole. The message is the
  // system's text with its code, "in-/utmatningsfel på enheten (felkod 5)".
  struct Unreachable {
    std::string message;
  };
  // The child, or the thread that reads its answer, could not be started for want of
  // this process's own descriptors, memory or room for one more thread or process (the
  // errno: EMFILE, ENFILE, ENOMEM, EAGAIN): that says nothing of the file. Made only
  // here, in the parent.
  struct Shortage {
    int code = 0;
  };
  std::variant<Missing, Password, Damaged, TooLarge, Timeout, Other, Unreachable, Shortage> value;
};

class PdfExtractor {
 public:
  virtual ~PdfExtractor() = default;
  // The page texts of the PDF.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, PdfError> read_pdf(
      const std::filesystem::path& path) const = 0;
  [[nodiscard]] virtual std::expected<PdfExtraction, PdfError> read_pdf_with(
      const std::filesystem::path& path, bool with_ocr, bool with_visuals) const = 0;
  // The recognised text of one image file.
  [[nodiscard]] virtual std::expected<std::string, PdfError> ocr_image(
      const std::filesystem::path& path) const = 0;
};

}  // namespace tavro
