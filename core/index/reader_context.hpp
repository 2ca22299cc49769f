// Taking the reader context (core/extract/reader_context.hpp) from the Service and the
// settings right after an operation opens its Store, so a change of the `ocr` or
// `vision` setting, or a vision projector that has just become ready, reaches the
// operations that open the library after it, and a running one keeps what it took.
//
// Threads: the opening thread, on its own Store. The context shares ownership of the
// Engine's PDF extractor and, through its describer, of the Engine.
#pragma once

#include <expected>

#include "core/errors.hpp"
#include "core/extract/reader_context.hpp"

namespace tavro {

class Service;
class Store;

// The Engine's PDF extractor (or none); the `ocr` switch read on `store`; an image
// describer only when `vision` is stored as exactly "1" and the vision projector is
// ready (core/models/models_status.hpp). A failed read of `ocr` counts as the key being
// absent, a failed read of `vision` as off. Fails only with LibraryError::Shortage, when
// this process lacked the memory or descriptors to look for the recognition data or
// the projector: a pass read with either left out would index its images and scanned
// pages without them for good.
[[nodiscard]] std::expected<ReaderContext, LibraryError> take_reader_context(
    const Service& service, Store& store);

}  // namespace tavro
