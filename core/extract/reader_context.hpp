// What the document readers may use beyond the file's bytes: the PDF extractor, the
// image describer and the text-recognition switch. Indexing takes it once, when its
// pass opens the library, so a change of the `ocr` or `vision` setting (or a vision
// projector that has just become ready) reaches the passes that start after it, and a
// running pass keeps what it started with.
//
// A plain record of shared references; copy it freely, on any thread.
#pragma once

#include <memory>

#include "core/extract/image_describer.hpp"

namespace tavro {

class PdfExtractor;

struct ReaderContext {
  std::shared_ptr<PdfExtractor> pdf_extractor;               // null: no PDF child here
  std::shared_ptr<const ImageDescriber> image_describer;     // null: image description off
  bool ocr_enabled = false;
};

}  // namespace tavro
