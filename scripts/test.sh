#!/usr/bin/env bash
# Builds with warnings as errors and runs the whole suite, then builds and runs
# it again under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# tests of the threaded code under ThreadSanitizer. The suite includes the
# 32-bit Windows plug-in, cross-built first, exported through under Wine (the
# release build's test "windows").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --windows --wine
jobs=$(nproc)

bash scripts/build-windows.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPTILAND_WERROR=ON \
  -DOPTILAND_BUILD_TESTS=ON -DOPTILAND_BUILD_BENCH=ON -DOPTILAND_WINDOWS_BUILD="$(pwd)/build/windows"
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPTILAND_WERROR=ON \
  -DOPTILAND_SANITIZE=ON -DOPTILAND_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# The code that runs on several threads (the worker pool, shared scans and
# face lines, the block reserve, the tiled refinement) once more under
# ThreadSanitizer.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPTILAND_WERROR=ON \
  -DOPTILAND_TSAN=ON -DOPTILAND_BUILD_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target test_mesh test_refine test_output test_tiled test_cli
threaded='Workers.*:Greedy.Shared*:LookAhead.Shared*:LargeBlock.PoolBlocks*:GeoWriters.*:GeoObj.*:Tiled.*:Heap.PushAll*'
for suite in mesh refine output tiled; do
  TSAN_OPTIONS=halt_on_error=1 "build/tsan/test_$suite" --gtest_filter="$threaded"
done
# The raster's block cache that the tiles' threads share, and the mesh
# written on a thread of its own as the seams finish; GDAL itself is not
# built for ThreadSanitizer, so what it reports inside GDAL is left out.
TSAN_OPTIONS="halt_on_error=1 suppressions=$(pwd)/tests/cli/tsan_gdal.supp" build/tsan/test_cli --gtest_filter='GdalWindows.*:StreamedMesh.*'

