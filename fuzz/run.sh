#!/usr/bin/env bash
# Builds and runs the fuzz targets of the compound-file reader, the Word and PowerPoint
# 97-2003 readers and the XLS and XLSB back-ends of the workbook reader, each for a
# bounded time (seconds as the first argument, default 60), seeded with the builders'
# files and the real fixtures.
#
# With clang-19 (fuzz/debian-packages.txt) the targets are libFuzzer programs under
# AddressSanitizer and UBSan; otherwise g++ builds them under the same sanitizers with
# fuzz/mutation_loop.cpp (also with FUZZ_MODE=loop). Crashing inputs are kept in
# build-fuzz/crashes/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${FUZZ_BUILD_DIR:-$top/build-fuzz}
mkdir -p "$out/seeds" "$out/corpus" "$out/crashes"

library_sources=(platform/cfb/compound_file.cpp core/extract/legacy.cpp
  core/extract/legacy_word.cpp core/extract/legacy_word_properties.cpp
  core/extract/legacy_powerpoint.cpp core/extract/document.cpp
  core/unicode.cpp core/errors.cpp
  platform/sheet/workbook.cpp platform/sheet/detail/cells.cpp
  platform/sheet/detail/number_format.cpp platform/sheet/detail/package.cpp
  platform/sheet/detail/binary.cpp platform/sheet/detail/xlsx.cpp
  platform/sheet/detail/xlsb.cpp platform/sheet/detail/ods.cpp platform/sheet/detail/xls.cpp
  platform/sheet/detail/xls_file.cpp platform/zip/reader.cpp platform/zip/writer.cpp
  platform/xml/reader.cpp core/extract/sheet.cpp core/extract/office_package.cpp
  core/extract/office_package_walk.cpp)
seed_sources=(fuzz/make_seeds.cpp tests/support/compound_writer.cpp
  tests/support/legacy_builders.cpp tests/support/sheet_builders.cpp
  tests/support/zip_writer.cpp)
libs=(-lfmt -licuuc -licui18n -lzip)

if [ "${FUZZ_MODE:-}" != loop ] && command -v clang++-19 >/dev/null 2>&1; then
  cxx=clang++-19
  mode=libfuzzer
  sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_flags=(-fsanitize=fuzzer)
  object_flags=(-fsanitize=fuzzer-no-link)
else
  cxx=g++
  mode=loop
  sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_flags=()
  object_flags=()
fi
flags=(-std=c++23 -O1 -g -fno-omit-frame-pointer -I"$top" "${sanitize[@]}")
echo "fuzz: $mode with $cxx, $seconds s per target"
mkdir -p "$out/obj-$mode"

objects=()
for source in "${library_sources[@]}"; do
  object="$out/obj-$mode/$(echo "$source" | tr / _).o"
  if [ ! -f "$object" ] || [ "$top/$source" -nt "$object" ]; then
    "$cxx" "${flags[@]}" "${object_flags[@]}" -c "$top/$source" -o "$object"
  fi
  objects+=("$object")
done

# Seeds: the builders' files and the real fixtures.
"$cxx" "${flags[@]}" "${seed_sources[@]/#/$top/}" "$out/obj-$mode/core_unicode.cpp.o" \
  "$out/obj-$mode/platform_cfb_compound_file.cpp.o" "${libs[@]}" -lgtest -lpthread \
  -o "$out/make_seeds"
"$out/make_seeds" "$out/seeds"
cp "$top"/tests/fixtures/office/*.doc "$top"/tests/fixtures/office/*.ppt "$out/seeds/"
"$out/make_seeds" --workbook-stream "$top/tests/fixtures/office/budget.xls" \
  "$out/seeds/xls-stream-budget"

status=0
for target in cfb word97 powerpoint97 xls xlsb; do
  program="$out/${target}_fuzz"
  if [ "$mode" = libfuzzer ]; then
    "$cxx" "${flags[@]}" "${target_flags[@]}" "$top/fuzz/${target}_fuzz.cpp" "${objects[@]}" \
      "${libs[@]}" -o "$program"
    mkdir -p "$out/corpus/$target"
    "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/$target-" "$out/corpus/$target" "$out/seeds" || status=1
  else
    "$cxx" "${flags[@]}" "$top/fuzz/${target}_fuzz.cpp" "$top/fuzz/mutation_loop.cpp" \
      "${objects[@]}" "${libs[@]}" -o "$program"
    (cd "$out/crashes" && "$program" "$seconds" "$out/seeds") || {
      status=1
      mv "$out/crashes/last-input" "$out/crashes/$target-crash"
    }
  fi
done
exit $status
