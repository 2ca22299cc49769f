/*
 * Hands every fuzz input to the Word 97 extractor, ignoring its result.
 */
#include "core/extract/legacy_word.hpp"
#include "fuzz/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tavro::extract_word97({data, size}, "fuzz");
  return 0;
}
