#include "core/index/reader_context.hpp"

#include "core/models/models_status.hpp"
#include "core/service/image_description.hpp"
#include "core/service/service.hpp"
#include "core/store/settings.hpp"

namespace tavro {

ReaderContext take_reader_context(const Service& service, Store& store) {
  ReaderContext context;
  context.pdf_extractor = service.engine->pdf_extractor();
  context.ocr_enabled = is_ocr_enabled(store);
  if (is_vision_enabled(store) && vision_model_ready(service, store)) {
    context.image_describer = make_image_describer(service.engine);
  }
  return context;
}

}  // namespace tavro
