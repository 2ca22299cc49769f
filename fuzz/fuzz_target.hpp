// The entry every fuzz target defines: libFuzzer's, so the same target builds under
// clang's libFuzzer and under the seeded mutation loop of mutation_loop.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
