// The identity of an embedding model. Every stored vector belongs to one profile, and
// a library keeps the profile it was first indexed with (core/service/embedding_profiles.hpp).
//
// A plain record: any thread, no ownership.
#pragma once

#include <cstdint>
#include <string>

namespace tavro {

struct EmbeddingProfile {
  std::string model;
  std::string revision;
  std::string quantization;
  std::uint32_t dimensions = 0;
  bool normalized = false;
  std::string instruction;

  bool operator==(const EmbeddingProfile&) const = default;
};

// The label a profile is shown with: "{model} {quantization} {dimensions}d".
std::string profile_label(const EmbeddingProfile& profile);

}  // namespace tavro
