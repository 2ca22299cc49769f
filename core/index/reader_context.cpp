/*
 * Builds the ReaderContext an operation reads with: the Engine's PDF extractor, the stored ocr
 * switch, and an image describer only when vision is on and the vision model checks out.
 */
#include "core/index/reader_context.hpp"

#include "core/models/models_status.hpp"
#include "core/result.hpp"
#include "core/service/image_description.hpp"
#include "core/service/service.hpp"
#include "core/store/settings.hpp"

namespace tavro {

std::expected<ReaderContext, LibraryError> take_reader_context(const Service& service,
                                                               Store& store) {
  ReaderContext context;
  context.pdf_extractor = service.engine->pdf_extractor();
  const auto ocr = is_ocr_enabled(store);
  if (!ocr) return std::unexpected(LibraryError::shortage(ocr.error()));
  context.ocr_enabled = *ocr;
  // TAVRO_TRY returns early with the check's error; a check that comes back false leaves the
  // describer null.
  if (is_vision_enabled(store) && TAVRO_TRY(check_vision_model(service, store))) {
    context.image_describer = make_image_describer(service.engine);
  }
  return context;
}

}  // namespace tavro
