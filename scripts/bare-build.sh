#!/usr/bin/env bash
# The engine as a clone with nothing but a compiler, CMake, GoogleTest and
# Google Benchmark builds it: every optional package is hidden from
# configure (GDAL, CLI11, meshoptimizer, zlib, FLTK's X11, pybind11, the npm
# packages), which must say what it leaves out; the engine, its tests and its
# benchmarks build, the engine's tests pass, and the C++ example builds
# against the installed engine and meshes.
#   bare-build.sh [BUILD_DIR]     (default build/bare)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bare}
hidden=()
for package in GDAL CLI11 meshoptimizer ZLIB X11 pybind11; do
  hidden+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON")
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPTILAND_WERROR=ON "${hidden[@]}" \
  -DOPTILAND_PREVIEW_MODULES="$(pwd)/$build/no-npm-packages" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
for off in "glTF/PLY/STL/HTML and tile writers" "optiland, its tests and the raster tools" \
           "the plug-in module, its host and their tests"; do
  grep -qF "not built: $off" "$build.configure.log" ||
    { echo "configure did not say it leaves out: $off" >&2; cat "$build.configure.log" >&2; exit 1; }
done
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -L engine -j "$(nproc)" --output-on-failure >"$build.ctest.log" ||
  { cat "$build.ctest.log" >&2; exit 1; }
grep -E "tests passed" "$build.ctest.log"
prefix="$(pwd)/$build/prefix"
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S examples -B "$build/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$build/example" >/dev/null
"$build/example/mesh_grid" 65 1 | grep -q '^65 x 65 grid: .* (tolerance 1 met)$' ||
  { echo "the example built against the bare engine did not mesh" >&2; exit 1; }
echo "bare build: the engine, its tests and benchmarks built and passed without the optional packages"
