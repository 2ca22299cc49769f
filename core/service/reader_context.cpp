/*
 * Builds a ReaderContext from the Service's Engine PDF extractor and the OCR switch read on
 * `store`.
 */
#include "core/service/reader_context.hpp"

#include "core/service/service.hpp"
#include "core/settings.hpp"

namespace tavro {

ReaderContext take_reader_context(const Service& service, Store& store) {
  ReaderContext context;
  context.pdf_extractor = service.engine->pdf_extractor();
  context.ocr_enabled = is_ocr_enabled(store);
  return context;
}

}  // namespace tavro
