#!/usr/bin/env bash
# Builds with warnings as errors and runs the whole suite, then builds and runs
# it again under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# tests of the threaded code under ThreadSanitizer, and runs the fuzz targets
# of the parsers of outside bytes a few seconds each. The suite includes the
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

# The engine as a clone with only a compiler, CMake and the test frameworks
# builds it, the optional packages hidden.
bash scripts/bare-build.sh build/bare

# The Python package, built by pip from the checkout as a user builds it
# (no network: Debian's setuptools and pybind11), in a venv of the build
# folder over Debian's python3 and its numpy, GDAL and matplotlib; its tests
# compare with the tool just built. The package's own docs script runs
# among them.
/usr/bin/python3 -m venv --clear --system-site-packages build/release/venv
# setuptools reuses python/build/ unless a source listed in setup.py is
# newer than the module, which a changed header or a changed choice of what
# the build includes (the HTML preview) would not make it: built afresh.
rm -rf python/build
OPTILAND_BUILD_JOBS="$jobs" build/release/venv/bin/pip install --no-build-isolation --no-index --force-reinstall \
  --no-deps -q ./python
OPTILAND_BINARY="$(pwd)/build/release/optiland" build/release/venv/bin/python -m pytest python/tests -q -p no:cacheprovider

# The engine as WebAssembly (Debian's emscripten, build/wasm) and its npm
# package (wasm/npm): the node tests mesh as the tool just built does, watch
# the module's memory over 10,000 calls, install the packed tarball in a
# fresh folder and open the demo page in headless Chromium.
bash scripts/build-wasm.sh
(cd wasm/npm && OPTILAND_BINARY="$(pwd)/../../build/release/optiland" \
  OPTILAND_MAKE_SAMPLE_TERRAIN="$(pwd)/../../build/release/make_sample_terrain" node --test test/*.test.mjs)

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPTILAND_WERROR=ON \
  -DOPTILAND_SANITIZE=ON -DOPTILAND_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$(pwd)/tests/lsan.supp:print_suppressions=0" ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# The code that runs on several threads (the worker pool, shared scans and
# face lines, the block reserve, the tiled refinement) once more under
# ThreadSanitizer.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPTILAND_WERROR=ON \
  -DOPTILAND_TSAN=ON -DOPTILAND_BUILD_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target test_mesh test_refine test_output test_tiled test_cli \
  $(grep -q '^HTTPLIB_FOUND:INTERNAL=1' build/tsan/CMakeCache.txt && echo optiland test_serve)
threaded='Workers.*:JobRecord.*:ReplacingFileTest.EveryNamed*:Greedy.Shared*:LookAhead.Shared*:LargeBlock.PoolBlocks*:GeoWriters.*:GeoObj.*:Tiled.*:Heap.PushAll*'
for suite in mesh refine output tiled; do
  TSAN_OPTIONS=halt_on_error=1 "build/tsan/test_$suite" --gtest_filter="$threaded"
done
# The raster's block cache that the tiles' threads share, and the mesh
# written on a thread of its own as the seams finish, and the inputs of a
# batch meshed side by side; GDAL itself is not
# built for ThreadSanitizer, so what it reports inside GDAL is left out.
TSAN_OPTIONS="halt_on_error=1 suppressions=$(pwd)/tests/cli/tsan_gdal.supp" build/tsan/test_cli --gtest_filter='GdalWindows.*:StreamedMesh.*:Batch.*'
# The tile server's connections, caches and readers, the server and the
# tool it is compared with both instrumented (the option reaches them).
if [ -x build/tsan/test_serve ]; then
  TSAN_OPTIONS="halt_on_error=1 suppressions=$(pwd)/tests/serve/tsan_serve.supp" build/tsan/test_serve
fi

# The parsers of outside bytes (the pyramid folder's shard lists, the
# merge's reading of a folder, the engine's PGM reader, the tool's PGM input
# through a descriptor, the hand-off file read back, the quantized-mesh
# reader) under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang): a short run of each from the committed
# seeds, what it finds kept in the build folder.
# The hand-off file is read in blocks of 64 KiB: its target also gets two
# seeds larger than a block, written into the build folder, and inputs of
# up to 128 KiB. The quantized-mesh target's deflated seed of 32-bit indices
# is 4.6 KiB: inputs of up to 8 KiB.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPTILAND_WERROR=ON \
  -DOPTILAND_FUZZ=ON
cmake --build build/fuzz -j "$jobs"
/usr/bin/python3 tests/fuzz/make_pgm_seeds.py --large build/fuzz/corpus/handoff_fuzz
for target in shard_list_fuzz merge_fuzz pgm_fuzz pgm_input_fuzz handoff_fuzz quantized_mesh_fuzz; do
  max_len=4096
  if [ "$target" = handoff_fuzz ]; then max_len=131072; fi
  if [ "$target" = quantized_mesh_fuzz ]; then max_len=8192; fi
  mkdir -p "build/fuzz/corpus/$target"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/$target" -max_total_time=10 -max_len="$max_len" -artifact_prefix="build/fuzz/$target-" \
    "build/fuzz/corpus/$target" "tests/fuzz/corpus/$target"
done
