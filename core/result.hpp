// Errors are values: every fallible operation returns std::expected<T, E> with one of
// the error enumerations of core/errors.hpp. TAVRO_TRY unwraps a result or returns its
// error from the enclosing function, converting it to that function's error type
// (DbError → LibraryError → ServiceError convert implicitly, innermost text kept).
#pragma once

#include <expected>
#include <utility>

// Evaluates `expr` (a std::expected); on failure returns its error from the enclosing
// function, otherwise yields the value (nothing for std::expected<void, E>).
#define TAVRO_TRY(expr)                                                                   \
  __extension__({                                                                         \
    auto&& tavro_try_result_ = (expr);                                                    \
    if (!tavro_try_result_) return std::unexpected(std::move(tavro_try_result_).error()); \
    *std::move(tavro_try_result_);                                                        \
  })
