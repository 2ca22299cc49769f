// The model manifest: which model files the program needs, where each comes from, its
// exact size and SHA-256 digest. The program carries it as JSON text and parses it afresh
// at every call, so nothing is cached and every thread may call these functions.
//
// Returned records are owned by the caller. A manifest text that does not parse is a
// fault of the program, not of the user's files: it throws std::logic_error with the
// text "manifestet är giltig JSON" followed by the parser's message, and is never caught.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// One model file; keys of its JSON object as named here, others ignored.
struct ModelEntry {
  std::string id;
  std::string role;  // "generation", "embedding" or "vision"
  std::string title;
  std::string file;  // relative to the models folder, "/" between folder and file name
  std::string url;
  std::string revision;
  std::string quantization;
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
  std::string license;
  std::string license_url;
  bool optional = false;  // fetched only on request; counts neither for ready nor totals

  bool operator==(const ModelEntry&) const = default;
};

struct Manifest {
  std::string engine;              // descriptive: the model-server build the files were chosen for
  std::vector<ModelEntry> models;  // in download order; lookups take the first match
};

// The built-in manifest, parsed afresh.
[[nodiscard]] Manifest builtin_manifest();
// Parses a manifest text (see the header's note on failure).
[[nodiscard]] Manifest parse_manifest(std::string_view text);

// The first entry whose id equals `id` byte for byte; none when there is no such entry.
[[nodiscard]] std::optional<ModelEntry> find_model_entry(std::span<const ModelEntry> entries,
                                                         std::string_view id);

}  // namespace tavro
