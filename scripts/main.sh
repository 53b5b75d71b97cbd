#!/usr/bin/env bash
# Builds the engine and runs the main job on the sample terrain that ships
# with the project.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target demo
./build/release/demo data/sample.pgm
