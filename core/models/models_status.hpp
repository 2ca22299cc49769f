// The models status the page shows (command models_status), and whether the vision
// projector is ready: each built-in manifest entry in its state, with the byte totals of
// what is still to fetch. The JSON forms are in docs/formats/model-files.md.
//
// Threads: any; each call opens what it needs on the caller's thread, and `downloading`
// is an atomic load. The returned records belong to the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/models/model_files.hpp"

namespace tavro {

class Service;
class Store;

struct ModelStatus {
  std::string id;
  std::string title;
  std::string role;
  std::uint64_t size = 0;
  ModelState state = ModelState::Missing;
  std::uint64_t partial_bytes = 0;
  std::string license;
  std::string license_url;
  bool optional = false;
};

struct ModelsStatus {
  std::vector<ModelStatus> models;    // every manifest entry, optional ones too, in order
  bool ready = true;                  // every entry that is not optional is ready
  std::string dir;                    // the models folder; bytes that are not UTF-8 replaced
  std::uint64_t free_bytes = 0;       // 0 when unknown
  std::uint64_t remaining_bytes = 0;  // size - partial_bytes (at least 0) of required non-ready
  std::uint64_t total_bytes = 0;      // size of every required entry
  bool downloading = false;
};

// The status of the built-in manifest in the models folder of models_dir_or_default,
// whose error is one failure; the other is LibraryError::Shortage, when this process
// lacked the descriptors or memory to look at a model file, its mark or the free space:
// that says nothing of the models, so no status is made of it (a ready model never
// reads as missing, nor the disk as full) and whoever asks fails with its text.
[[nodiscard]] std::expected<ModelsStatus, LibraryError> build_models_status(const Service& service);

// The status as the JSON object the page gets, members in the documented order.
[[nodiscard]] std::string models_status_json(const ModelsStatus& status);

// Whether the vision projector is ready. `store` serves only to read models_dir; a failed
// read falls back to the default folder beside the library. A look at the projector
// this process lacked the descriptors or memory for is LibraryError::Shortage.
[[nodiscard]] std::expected<bool, LibraryError> check_vision_model(const Service& service,
                                                                   Store& store);

}  // namespace tavro
