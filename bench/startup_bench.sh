#!/usr/bin/env bash
# Start-up of the command-line tool, and many small inputs in one process:
#   1. optiland --version and a 2 x 2 PGM to PLY, RUNS times each (wall time
#      from spawn to exit, mean and median; target: at most 5 ms), with the
#      shared libraries the tool loads (ldd) and the dynamic loader's
#      relocations (LD_DEBUG=statistics); a GeoTIFF input beside them, which
#      loads the GDAL module;
#   2. 256 tiles of 257 x 257 cut from the 4097 x 4097 fractal terrain of the
#      project's generator, as binary PGM files, to PLY at the default
#      tolerance: one batch run (optiland TILES... -o OUT/ --format ply)
#      against one process per tile, in tiles per second, ROUNDS rounds in
#      turn; the outputs of both must be the same bytes. Beside them the RTIN
#      mesher of web users over the same tiles in one node process (maxError
#      10), where `npm ci` in wasm/npm/bench installed it: the target is at
#      least 3 times its tiles per second.
# BUILD_DIR picks the build folder (default build/release), RUNS the start-up
# runs (default 200), ROUNDS the tile rounds (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
runs=${RUNS:-200}
rounds=${ROUNDS:-3}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target optiland optiland_gdal make_sample_terrain >/dev/null
tool=$(cd "$build" && pwd)/optiland

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'P2\n2 2\n255\n1 2\n3 4\n' >"$work/tiny.pgm"
"$build/make_sample_terrain" --width 257 --utm "$work/small.tif"

echo "== start-up ($runs runs each; wall time from spawn to exit)"
echo "ldd $build/optiland: $(ldd "$tool" | wc -l) lines"
relocations() { LD_DEBUG=statistics "$@" 2>&1 >/dev/null | sed -n 's/.*final number of relocations: *//p' | head -n 1; }
startup() {
  local name=$1
  shift
  printf '%-28s %s, %s relocations\n' "$name" "$(/usr/bin/python3 bench/spawn_times.py "$runs" "$@")" \
    "$(relocations "$@")"
}
startup "--version" "$tool" --version
startup "2 x 2 PGM to PLY" "$tool" "$work/tiny.pgm" -o "$work/tiny.ply" -q
startup "2 x 2 PGM to PLY, 1 thread" "$tool" "$work/tiny.pgm" -o "$work/tiny.ply" -q --threads 1
startup "257 x 257 GeoTIFF to PLY" "$tool" "$work/small.tif" -o "$work/small.ply" -q

echo "== 256 tiles of 257 x 257 to PLY"
"$build/make_sample_terrain" --width 4097 "$work/large.pgm"
/usr/bin/python3 bench/cut_tiles.py "$work/large.pgm" 257 "$work/tiles"
tiles=("$work"/tiles/*.pgm)
echo "${#tiles[@]} tiles of $(sed -n 2p "${tiles[0]}") in $work/tiles"
now() { date +%s.%N; }
rate() { /usr/bin/python3 -c "import sys; n, a, b = map(float, sys.argv[1:]); print(f'{n / (b - a):8.1f} tiles/s ({b - a:.3f} s)')" "$@"; }
rtin=""
if [ -d wasm/npm/bench/node_modules/@mapbox/martini ] && command -v node >/dev/null; then rtin=yes; fi
for round in $(seq "$rounds"); do
  rm -rf "$work/batch" "$work/single"
  mkdir "$work/single"
  start=$(now)
  "$tool" "${tiles[@]}" -o "$work/batch/" --format ply -q
  end=$(now)
  echo "round $round: one batch process:       $(rate ${#tiles[@]} "$start" "$end")"
  start=$(now)
  for tile in "${tiles[@]}"; do
    name=$(basename "$tile" .pgm)
    "$tool" "$tile" -o "$work/single/$name.ply" -q
  done
  end=$(now)
  echo "round $round: one process per tile:    $(rate ${#tiles[@]} "$start" "$end")"
  diff -rq "$work/batch" "$work/single" >/dev/null || { echo "the batch's files differ from the single runs'" >&2; exit 1; }
  start=$(now)
  "$tool" "${tiles[@]}" -o "$work/batch1/" --format ply -q --threads 1
  end=$(now)
  echo "round $round: one batch, --threads 1:  $(rate ${#tiles[@]} "$start" "$end")"
  rm -rf "$work/batch1"
  if [ -n "$rtin" ]; then
    echo "round $round: RTIN in one node process: $(node bench/rtin_tiles.mjs 10 "${tiles[@]}")"
  fi
done
[ -n "$rtin" ] || echo "(RTIN not measured: npm ci --no-audit --no-fund in wasm/npm/bench installs it)"
"$tool" "${tiles[@]}" -o "$work/batch/" --format ply 2>&1 | tail -n 1
