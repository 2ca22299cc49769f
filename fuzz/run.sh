#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/CMakeLists.txt: the compound-file reader, the Word and
# PowerPoint 97-2003 readers, the XLS and XLSB back-ends of the workbook reader) in a
# build folder of their own under AddressSanitizer and UBSan, and runs each for a
# bounded time (seconds as the first argument, default 60) over the seeds that build
# writes: the builders' files and the real fixtures.
#
# With clang-19 (fuzz/debian-packages.txt) the targets are libFuzzer programs; otherwise,
# or with FUZZ_MODE=loop, g++ builds them with the seeded mutation loop of
# fuzz/mutation_loop.cpp. FUZZ_JOBS compilers run at once (default: one per core).
# Crashing inputs are kept in build-fuzz/crashes/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${FUZZ_BUILD_DIR:-$top/build-fuzz}

# libFuzzer needs clang-19, and the project's text recognition its OpenMP.
has_clang19() {
  command -v clang++-19 >/dev/null 2>&1 &&
    echo '#include <omp.h>' | clang++-19 -fopenmp -E -x c++ - >/dev/null 2>&1
}
if [ "${FUZZ_MODE:-}" != loop ] && has_clang19; then
  mode=libfuzzer
  cc=clang-19
  cxx=clang++-19
  engine_flags=-fsanitize=fuzzer-no-link
else
  mode=loop
  cc=gcc
  cxx=g++
  engine_flags=
fi
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined $engine_flags"
build="$out/$mode"
mkdir -p "$out/corpus" "$out/crashes"
echo "fuzz: $mode with $cxx, $seconds s per target"

# One folder per mode: a build folder keeps the compiler it was configured with.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DTAVRO_FUZZ_ENGINE="$mode" -DTAVRO_BUILD_LLAMA_SERVER=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target tavro_fuzz

seeds="$build/fuzz/seeds"
status=0
for program in "$build"/fuzz/*_fuzz; do
  target=$(basename "$program" _fuzz)
  echo "fuzz: $target"
  if [ "$mode" = libfuzzer ]; then
    mkdir -p "$out/corpus/$target"
    "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/$target-" "$out/corpus/$target" "$seeds" || status=1
  else
    (cd "$out/crashes" && "$program" "$seconds" "$seeds") || {
      status=1
      mv "$out/crashes/last-input" "$out/crashes/$target-crash"
    }
  fi
done
exit $status
