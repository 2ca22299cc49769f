/*
 * Builds TestLibrary's Service over its data folder and opens Stores on it, throwing when opening
 * fails.
 */
#include "tests/support/library.hpp"

#include <stdexcept>
#include <string>

namespace tavro::testing {

// data and engine are declared before service, so both exist when it is built.
TestLibrary::TestLibrary(std::chrono::milliseconds settle_time)
    : service(data / "library.sqlite", engine, settle_time) {}

Store open_or_fail(const Service& service) {
  auto store = open_store(service);
  if (!store) throw std::runtime_error("the library did not open: " + store.error().text());
  return std::move(*store);
}

}  // namespace tavro::testing
