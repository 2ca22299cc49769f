/*
 * Builds a profile's display label, e.g. model "m", "q8", 768 gives "m q8 768d".
 */
#include <fmt/format.h>

#include "core/runtime/profile.hpp"

namespace tavro {

std::string profile_label(const EmbeddingProfile& profile) {
  return fmt::format("{} {} {}d", profile.model, profile.quantization, profile.dimensions);
}

}  // namespace tavro
