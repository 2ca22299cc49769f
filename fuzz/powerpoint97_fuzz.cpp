/*
 * Hands every fuzz input to the PowerPoint 97 extractor and discards its result.
 */
#include "core/extract/legacy_powerpoint.hpp"
#include "fuzz/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tavro::extract_powerpoint97({data, size}, "fuzz");
  return 0;
}
