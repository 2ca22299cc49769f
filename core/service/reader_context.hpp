// Taking the reader context (core/extract/reader_context.hpp) from the Service and the
// settings at the moment an operation opens the library.
//
// Threads: the opening thread, on its own Store.
#pragma once

#include "core/extract/reader_context.hpp"

namespace tavro {

class Service;
class Store;

// The Engine's PDF extractor (or none) and the `ocr` switch read on `store`. Never
// fails: a failed read of a setting counts as the key being absent.
ReaderContext take_reader_context(const Service& service, Store& store);

}  // namespace tavro
