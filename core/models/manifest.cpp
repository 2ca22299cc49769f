/*
 * Turns the model manifest, carried as JSON text, into ModelEntry records with nlohmann::json,
 * requiring every key an entry needs. builtin_manifest parses the embedded text again on each
 * call, so callers get their own copies and nothing is shared between threads. find_model_entry
 * then searches a parsed list by id. Any parse or type error from the library is rethrown as
 * std::logic_error, because the text is part of the program and not user input.
 */
#include "core/models/manifest.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tavro {
namespace {

// The digests are those published for the files at the pinned commits.
constexpr std::string_view BUILTIN_MANIFEST = R"json({
  "engine": "llama.cpp b11719",
  "models": [
    {
      "id": "gemma-4-e4b",
      "role": "generation",
      "title": "Gemma 4 E4B (svar)",
      "file": "gemma-4-e4b/gemma-4-E4B_q4_0-it.gguf",
      "url": "https://huggingface.co/google/gemma-4-E4B-it-qat-q4_0-gguf/resolve/4b4a2c1d584be7264f87aac328a1bc739ce81b6c/gemma-4-E4B_q4_0-it.gguf",
      "revision": "google/gemma-4-E4B-it-qat-q4_0-gguf@4b4a2c1d584be7264f87aac328a1bc739ce81b6c",
      "quantization": "q4_0 (QAT)",
      "sha256": "676c35070db6dbe52f93e9c864ee0fba4eddea94b9c875d9cb10daff453fbaee",
      "size": 5154941280,
      "license": "Se modellkortet",
      "license_url": "https://huggingface.co/google/gemma-4-E4B-it-qat-q4_0-gguf"
    },
    {
      "id": "qwen3-embedding",
      "role": "embedding",
      "title": "Qwen3-Embedding-0.6B (sökning)",
      "file": "qwen3-embedding/Qwen3-Embedding-0.6B-Q8_0.gguf",
      "url": "https://huggingface.co/Qwen/Qwen3-Embedding-0.6B-GGUF/resolve/370f27d7550e0def9b39c1f16d3fbaa13aa67728/Qwen3-Embedding-0.6B-Q8_0.gguf",
      "revision": "Qwen/Qwen3-Embedding-0.6B-GGUF@370f27d7550e0def9b39c1f16d3fbaa13aa67728",
      "quantization": "Q8_0",
      "sha256": "06507c7b42688469c4e7298b0a1e16deff06caf291cf0a5b278c308249c3e439",
      "size": 639150592,
      "license": "Apache-2.0",
      "license_url": "https://huggingface.co/Qwen/Qwen3-Embedding-0.6B-GGUF"
    },
    {
      "id": "gemma-4-e4b-mmproj",
      "role": "vision",
      "title": "Gemma 4 E4B bildstöd (beskriver diagram och bilder)",
      "file": "gemma-4-e4b/gemma-4-E4B-it-mmproj.gguf",
      "url": "https://huggingface.co/google/gemma-4-E4B-it-qat-q4_0-gguf/resolve/4b4a2c1d584be7264f87aac328a1bc739ce81b6c/gemma-4-E4B-it-mmproj.gguf",
      "revision": "google/gemma-4-E4B-it-qat-q4_0-gguf@4b4a2c1d584be7264f87aac328a1bc739ce81b6c",
      "quantization": "projektor",
      "sha256": "7498a37cb619e55f2fcf87eb931f56e99389ed6d432e4c5c66110694c0d65578",
      "size": 991552256,
      "license": "Se modellkortet",
      "license_url": "https://huggingface.co/google/gemma-4-E4B-it-qat-q4_0-gguf",
      "optional": true
    }
  ]
})json";

// Every key but "optional" is required: at() throws out_of_range for a missing key and get<>()
// throws type_error for a wrong type, and parse_manifest turns both into logic_error. "optional"
// falls back to false when absent.
ModelEntry entry_from_json(const nlohmann::json& j) {
  return ModelEntry{.id = j.at("id").get<std::string>(),
                    .role = j.at("role").get<std::string>(),
                    .title = j.at("title").get<std::string>(),
                    .file = j.at("file").get<std::string>(),
                    .url = j.at("url").get<std::string>(),
                    .revision = j.at("revision").get<std::string>(),
                    .quantization = j.at("quantization").get<std::string>(),
                    .sha256 = j.at("sha256").get<std::string>(),
                    .size = j.at("size").get<std::uint64_t>(),
                    .license = j.at("license").get<std::string>(),
                    .license_url = j.at("license_url").get<std::string>(),
                    .optional = j.value("optional", false)};
}

}  // namespace

Manifest parse_manifest(std::string_view text) {
  try {
    // Malformed text throws parse_error here. It derives from nlohmann::json::exception like the
    // errors of at() and get<>(), so one catch handles all three.
    const auto j = nlohmann::json::parse(text);
    Manifest manifest{.engine = j.at("engine").get<std::string>(), .models = {}};
    // Entries keep the array's order, and that order is the download order that lookups by id rely
    // on.
    for (const auto& entry : j.at("models")) manifest.models.push_back(entry_from_json(entry));
    return manifest;
  } catch (const nlohmann::json::exception& e) {
    // Only the library's own exceptions are converted; anything else, such as an allocation
    // failure, passes through unchanged.
    throw std::logic_error(std::string("manifestet är giltig JSON: ") + e.what());
  }
}

// A fresh parse on each call: there is no cache to invalidate, at the cost of parsing a few
// kilobytes each time.
Manifest builtin_manifest() { return parse_manifest(BUILTIN_MANIFEST); }

std::optional<ModelEntry> find_model_entry(std::span<const ModelEntry> entries,
                                           std::string_view id) {
  // The projection compares each entry's id to `id` as strings, so the first duplicate wins. An
  // empty span gives none, and a match is returned as a copy.
  const auto it = std::ranges::find(entries, id, &ModelEntry::id);
  if (it == entries.end()) return std::nullopt;
  return *it;
}

}  // namespace tavro
