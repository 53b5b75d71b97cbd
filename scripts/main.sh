#!/usr/bin/env bash
# The main job: builds the command-line tool and meshes the sample terrain
# that ships with the project (data/sample.pgm, 257 x 257) with the export's
# default parameters (tolerance 10, at most 500 points), writing it in all six
# output kinds to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPTILAND_BUILD_TESTS=OFF -DOPTILAND_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target optiland >/dev/null

mkdir -p out
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for kind in tin obj wrl eps dem rms; do
  # Each run's stderr is its warnings (here: that the export's 500-point
  # limit stopped the refinement above its tolerance) and its summary, shown
  # as they are. The rms kind leaves its file empty and prints its report
  # (points, RMS error) on stdout.
  if ! report=$(./build/release/optiland data/sample.pgm -o "out/sample.$kind" --tolerance 10 --points 500 2>"$log"); then
    cat "$log" >&2
    exit 1
  fi
  cat "$log"
  if [ -n "$report" ]; then echo "  report: $report"; fi
done
echo "The sample terrain's mesh, in six kinds, in $(pwd)/out:"
for kind in tin obj wrl eps dem rms; do
  printf '  %-16s %8d bytes\n' "out/sample.$kind" "$(stat -c %s "out/sample.$kind")"
done
