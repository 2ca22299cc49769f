/*
 * Renders a ComposeError as a short Swedish message by visiting its variant, with one branch for
 * each of the three alternatives.
 */
#include "core/compose/compose_error.hpp"

#include "core/overloaded.hpp"

namespace tavro {

std::string display_compose_error(const ComposeError& error) {
  return std::visit(
      Overloaded{
          [](const ComposeError::Model& e) { return "modellfel: " + e.error.text(); },
          [](const ComposeError::Library& e) { return "biblioteksfel: " + e.error.text(); },
          [](const ComposeError::Cancelled&) { return std::string("avbrutet"); },
      },
      error.value);
}

}  // namespace tavro
