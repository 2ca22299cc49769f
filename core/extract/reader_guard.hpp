// The boundary of the readers that must not let an exception out: anything escaping their
// own code (a library's, an allocation's) becomes Unreadable "filen kunde inte läsas
// (oväntat fel i läsaren)", and nothing of the half-built document is returned.
//
// Thread-safe: a function template over the caller's callable.
#pragma once

#include <exception>
#include <expected>
#include <utility>

#include "core/extract/document.hpp"

namespace tavro {

inline constexpr const char* READER_FAULT_TEXT = "filen kunde inte läsas (oväntat fel i läsaren)";

// Runs `read` (returning an ExtractedDocument or an ExtractResult) and turns any exception
// into the reader-fault error.
template <typename Read>
[[nodiscard]] ExtractResult guard_reader(Read&& read) noexcept {
  try {
    return ExtractResult(std::forward<Read>(read)());
  } catch (...) {
    return std::unexpected(ExtractError::Unreadable{READER_FAULT_TEXT});
  }
}

}  // namespace tavro
