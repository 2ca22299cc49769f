// ComposeError: why a composition run ended without a document.
//
// Thread-safe: plain values.
#pragma once

#include <string>
#include <variant>

#include "core/errors.hpp"

namespace tavro {

struct ComposeError {
  struct Model {
    RuntimeError error;
    bool operator==(const Model&) const = default;
  };
  struct Library {
    LibraryError error;
    bool operator==(const Library&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  std::variant<Model, Library, Cancelled> value;

  ComposeError(Model e) : value(std::move(e)) {}
  ComposeError(Library e) : value(std::move(e)) {}
  ComposeError(Cancelled e) : value(e) {}
  // Database failures inside a run convert implicitly, so TAVRO_TRY works on them.
  ComposeError(LibraryError e) : value(Library{std::move(e)}) {}
  ComposeError(DbError e) : value(Library{LibraryError(std::move(e))}) {}
  ComposeError(DbError::Sqlite e) : value(Library{LibraryError(std::move(e))}) {}
  bool operator==(const ComposeError&) const = default;
};

// "modellfel: {}", "biblioteksfel: {}" with the inner error's own text, or "avbrutet".
[[nodiscard]] std::string display_compose_error(const ComposeError& error);

}  // namespace tavro
