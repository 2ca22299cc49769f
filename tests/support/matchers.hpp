// gMock matchers for results: FailsWith<Case>() matches a failed std::expected whose
// error holds the case `Case`; Succeeds() a success; HasErrorText("...") matches its display text.
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <variant>

namespace tavro::testing {

// `text` is a string or a string matcher.
MATCHER_P(HasErrorText, text, "fails with a matching error text") {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  const std::string actual = arg.error().text();
  *result_listener << "whose text is \"" << actual << "\"";
  return ::testing::ExplainMatchResult(text, actual, result_listener);
}

// Matches a failed result whose error holds the case `Case` (no unwrapping).
template <class Case>
auto FailsWith() {
  return ::testing::Truly([](const auto& result) {
    return !result && std::holds_alternative<Case>(result.error().value);
  });
}

MATCHER(Succeeds, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "which failed with \"" << arg.error().text() << "\"";
  return false;
}

}  // namespace tavro::testing
