#!/usr/bin/env bash
# Whole-process cost of the command-line tool, measured by GNU time (wall
# time and peak resident memory), on terrains made by the project's own
# generator:
#   1. 4097 x 4097 refined to 10^6 points (--polygons 1000000 --tolerance 0)
#      and written as OBJ, once from a Float32 GeoTIFF with the plug-in's
#      conversion (--heights export) and once from the text PGM hand-off file
#      of the same heights (targets: <= 5 s wall and <= 1 GB peak each; the two
#      meshes must be identical), and once from the same heights (quarter
#      units) in a UTM GeoTIFF with their true values, written in map
#      coordinates (target: <= 4 s wall and <= 1 GB);
#   2. 1025 x 1025 at the default tolerance and point limit.
# BUILD_DIR picks the build folder (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh time
build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target optiland make_sample_terrain >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make_sample_terrain" --width 4097 --seed 4097 "$work/large.tif"
"$build/make_sample_terrain" --width 4097 --seed 4097 "$work/large.pgm"
"$build/make_sample_terrain" --width 4097 --seed 4097 --utm "$work/large_utm.tif"
"$build/make_sample_terrain" --width 1025 --seed 1025 "$work/medium.pgm"

# measure NAME ARGS...: runs optiland ARGS under GNU time and prints one line.
measure() {
  local name=$1
  shift
  if ! /usr/bin/time -v -o "$work/time.txt" "$build/optiland" "$@" 2>"$work/stderr.txt"; then
    cat "$work/stderr.txt" >&2
    exit 1
  fi
  awk -v name="$name" -v summary="$(tail -n 1 "$work/stderr.txt")" '
    /Elapsed \(wall clock\) time/ {
      n = split($NF, part, ":"); wall = 0
      for (i = 1; i <= n; ++i) wall = wall * 60 + part[i]
    }
    /Maximum resident set size/ { peak = $NF / 1024 }
    END { printf "%-36s wall %6.2f s   peak %7.1f MB\n    %s\n", name, wall, peak, summary }
  ' "$work/time.txt"
}

echo "optiland as a whole process ($(nproc) cores)"
measure "4097 x 4097 GeoTIFF -> 10^6 pts OBJ" "$work/large.tif" -o "$work/from_tif.obj" --polygons 1000000 --tolerance 0 \
  --heights export
measure "4097 x 4097 PGM -> 10^6 pts OBJ" "$work/large.pgm" -o "$work/from_pgm.obj" --polygons 1000000 --tolerance 0
if cmp -s "$work/from_tif.obj" "$work/from_pgm.obj"; then
  echo "    the two OBJ files are identical ($(stat -c %s "$work/from_pgm.obj") bytes)"
else
  echo "    the two OBJ files DIFFER" >&2
  exit 1
fi
measure "4097 x 4097 UTM GeoTIFF, true heights -> 10^6 pts map OBJ" "$work/large_utm.tif" -o "$work/utm.obj" \
  --polygons 1000000 --tolerance 0
measure "1025 x 1025 PGM, defaults -> OBJ" "$work/medium.pgm" -o "$work/medium.obj"
