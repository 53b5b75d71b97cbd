#!/usr/bin/env bash
# Builds the engine as WebAssembly with Debian's emscripten (wasm/, into
# build/wasm) and puts the module into the npm package (wasm/npm/dist).
#
#   --threads   also the threaded module (build/wasm-threads)
#
# Debian's em++ runs its optimizer on Debian's acorn, found through
# NODE_PATH when the node on PATH is not Debian's own.
set -euo pipefail
cd "$(dirname "$0")/.."
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
jobs=$(nproc)
build() { # build folder, extra cmake arguments
  local dir=$1
  shift
  emcmake cmake -S wasm -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
build build/wasm
mkdir -p wasm/npm/dist
cp build/wasm/optiland-core.mjs wasm/npm/dist/optiland-core.mjs
if [ "${1:-}" = --threads ]; then
  build build/wasm-threads -DOPTILAND_WASM_THREADS=ON
fi
