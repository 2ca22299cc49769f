/*
 * Checks the built-in manifest against a fixed list of entries, then the JSON parser's defaults,
 * its handling of unknown keys and its failure on broken text, and finally lookup of an entry by
 * id. Each expected entry lists, in order, the id, role, title, relative file, download URL,
 * revision, quantization, digest, size in bytes, license, license URL and the optional flag.
 */
#include "core/models/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace tavro {
namespace {

// The whole vector is compared with ==, so both the field values and the order of entries must
// match; only the last entry is marked optional.
TEST(BuiltinManifest, EntriesCarryThePinnedFilesInDownloadOrder) {
  const Manifest manifest = builtin_manifest();
  EXPECT_EQ(manifest.engine, "llama.cpp b11719");
  const std::string gemma = "https://huggingface.co/google/gemma-4-E4B-it-qat-q4_0-gguf";
  // The URL's resolve path pins the same commit that the revision field names, so the bytes
  // downloaded are the bytes the digest and size describe.
  const std::string gemma_files = gemma + "/resolve/4b4a2c1d584be7264f87aac328a1bc739ce81b6c/";
  const std::string qwen = "https://huggingface.co/Qwen/Qwen3-Embedding-0.6B-GGUF";
  const std::vector<ModelEntry> expected = {
      {"gemma-4-e4b", "generation", "Gemma 4 E4B (svar)", "gemma-4-e4b/gemma-4-E4B_q4_0-it.gguf",
       gemma_files + "gemma-4-E4B_q4_0-it.gguf",
       "google/gemma-4-E4B-it-qat-q4_0-gguf@4b4a2c1d584be7264f87aac328a1bc739ce81b6c", "q4_0 (QAT)",
       "676c35070db6dbe52f93e9c864ee0fba4eddea94b9c875d9cb10daff453fbaee", 5154941280,
       "Se modellkortet", gemma, false},
      {"qwen3-embedding", "embedding", "Qwen3-Embedding-0.6B (sökning)",
       "qwen3-embedding/Qwen3-Embedding-0.6B-Q8_0.gguf",
       qwen + "/resolve/370f27d7550e0def9b39c1f16d3fbaa13aa67728/Qwen3-Embedding-0.6B-Q8_0.gguf",
       "Qwen/Qwen3-Embedding-0.6B-GGUF@370f27d7550e0def9b39c1f16d3fbaa13aa67728", "Q8_0",
       "06507c7b42688469c4e7298b0a1e16deff06caf291cf0a5b278c308249c3e439", 639150592, "Apache-2.0",
       qwen, false},
      {"gemma-4-e4b-mmproj", "vision", "Gemma 4 E4B bildstöd (beskriver diagram och bilder)",
       "gemma-4-e4b/gemma-4-E4B-it-mmproj.gguf", gemma_files + "gemma-4-E4B-it-mmproj.gguf",
       "google/gemma-4-E4B-it-qat-q4_0-gguf@4b4a2c1d584be7264f87aac328a1bc739ce81b6c", "projektor",
       "7498a37cb619e55f2fcf87eb931f56e99389ed6d432e4c5c66110694c0d65578", 991552256,
       "Se modellkortet", gemma, true},
  };
  EXPECT_EQ(manifest.models, expected);
}

// Unknown keys are skipped at the top level and inside an entry, and an entry without "optional"
// reads as false; size is read as an unsigned count.
TEST(ParseManifest, OptionalDefaultsToFalseAndUnknownKeysAreIgnored) {
  const Manifest manifest = parse_manifest(R"({"engine":"e","extra":1,"models":[
    {"id":"a","role":"embedding","title":"t","file":"f","url":"u","revision":"r",
     "quantization":"q","sha256":"d","size":7,"license":"l","license_url":"lu","more":true}]})");
  ASSERT_EQ(manifest.models.size(), 1u);
  EXPECT_FALSE(manifest.models[0].optional);
  EXPECT_EQ(manifest.models[0].size, 7u);
}

TEST(ParseManifest, BrokenTextStopsWithTheInternalErrorText) {
  // "{" is not valid JSON, while the second text is valid JSON but has no models; both must throw
  // std::logic_error with the same message prefix rather than return a partial manifest.
  for (const char* text : {"{", R"({"engine":"e"})"}) {
    SCOPED_TRACE(text);
    try {
      (void)parse_manifest(text);
      ADD_FAILURE() << "parsed";
    } catch (const std::logic_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("manifestet är giltig JSON"));
    }
  }
}

// Lookup returns the first entry whose id equals the given text exactly: a duplicate id yields the
// earlier entry, and a case difference or an empty id finds nothing.
TEST(FindModelEntry, TakesTheFirstExactMatch) {
  std::vector<ModelEntry> entries(3);
  entries[0].id = "a";
  entries[1].id = "b";
  entries[1].title = "first";
  entries[2].id = "b";
  entries[2].title = "second";
  EXPECT_EQ(find_model_entry(entries, "b")->title, "first");
  EXPECT_FALSE(find_model_entry(entries, "B"));
  EXPECT_FALSE(find_model_entry(entries, ""));
}

}  // namespace
}  // namespace tavro
