#!/usr/bin/env bash
# Rasters of national scale, on every core, wall time and peak memory (GNU
# time) of each run:
#  (a) a 16385 x 16385 terrain made by the project's generator (a Float32
#      GeoTIFF in UTM, 268 million cells) to tolerance 10, with no limit:
#      target at most 60 s wall and 8 GB peak;
#  (b) a 40000 x 40000 Float32 GeoTIFF (1.6 billion cells, tiled, DEFLATE
#      with the floating-point predictor, written a strip at a time by
#      make_large_raster) to tolerance 10 with the process's address space
#      limited to 6 GiB (ulimit -v), where it cannot be held whole and is
#      read by windows: it must complete;
#  (c) the same to STL, whose facets are written as the seams finish (the
#      summary says how many before the end).
# The rasters are made once and kept in BIG_DIR (default /work/big/rasters,
# outside the repository: about 1.1 GB and a few GB); BUILD_DIR picks the
# build folder (default build/release); LIMIT_KB the limit of (b).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh time
build=${BUILD_DIR:-build/release}
big=${BIG_DIR:-/work/big/rasters}
limit_kb=${LIMIT_KB:-$((6 * 1024 * 1024))}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target optiland make_sample_terrain make_large_raster >/dev/null

mkdir -p "$big"
free_gb=$(df -BG --output=avail "$big" | tail -1 | tr -dc '0-9')
if [ "$free_gb" -lt 12 ]; then
  echo "bench: only ${free_gb} GB free in $big; the rasters and meshes need about 12" >&2
  exit 1
fi
work=$(mktemp -d -p "$big")
trap 'rm -rf "$work"' EXIT

# wall NAME COMMAND...: runs the command under GNU time, prints the wall
# time and peak resident memory and the tool's summary line.
wall() {
  local name=$1
  shift
  if ! /usr/bin/time -v -o "$work/time.txt" "$@" 2>"$work/stderr.txt"; then
    cat "$work/stderr.txt" >&2
    exit 1
  fi
  awk -v name="$name" '/Elapsed \(wall clock\) time/ { n = split($NF, p, ":"); w = 0; for (i = 1; i <= n; ++i) w = w * 60 + p[i] }
    /Maximum resident set size/ { peak = $NF / 1024 / 1024 }
    END { printf "%-58s wall %7.2f s   peak %6.2f GB\n", name, w, peak }' "$work/time.txt"
  grep '^optiland:' "$work/stderr.txt" | sed 's/^/    /' || true
}

echo "Large rasters ($(nproc) cores, $(awk '/MemTotal/ { printf "%.0f", $2 / 1048576 }' /proc/meminfo) GB)"

terrain="$big/terrain_16385_utm.tif"
if [ ! -s "$terrain" ]; then
  wall "make: make_sample_terrain --width 16385 --utm" "$build/make_sample_terrain" --width 16385 --seed 16385 --utm "$big/part_16385.tif"
  mv "$big/part_16385.tif" "$terrain"
fi
wall "(a) 16385 x 16385, --tolerance 10, all cores" \
  "$build/optiland" "$terrain" -o "$work/a.obj" --tolerance 10
ls -l "$work/a.obj" | awk '{ printf "    mesh %.0f MB\n", $5 / 1e6 }'
rm -f "$work/a.obj" "$work/a.prj"

large="$big/terrain_40000.tif"
if [ ! -s "$large" ]; then
  wall "make: make_large_raster --width 40000" "$build/make_large_raster" --width 40000 "$big/part_40000.tif"
  mv "$big/part_40000.tif" "$large"
fi
ls -l "$large" | awk '{ printf "    raster %.2f GB on disk (%.1f GB as floats)\n", $5 / 1e9, 40000 * 40000 * 4 / 1e9 }'
wall "(b) 40000 x 40000, --tolerance 10, all cores, ulimit -v $((limit_kb / 1024)) MiB" \
  bash -c "ulimit -v $limit_kb && exec \"\$0\" \"\$@\"" "$build/optiland" "$large" -o "$work/b.obj" --tolerance 10
ls -l "$work/b.obj" | awk '{ printf "    mesh %.0f MB\n", $5 / 1e6 }'
rm -f "$work/b.obj" "$work/b.prj"
wall "(c) the same to STL, written as the seams finish" \
  bash -c "ulimit -v $limit_kb && exec \"\$0\" \"\$@\"" "$build/optiland" "$large" -o "$work/c.stl" --tolerance 10
ls -l "$work/c.stl" | awk '{ printf "    mesh %.0f MB\n", $5 / 1e6 }'
