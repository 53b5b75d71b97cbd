#!/usr/bin/env bash
# The tile server's figures: requests per second and the median and 99th
# percentile latency that wrk measures at 64 connections over 20 s, for
# zooms 10 to 14 of a 4097 x 4097 cloud-optimised GeoTIFF (the sample
# terrain in UTM, 30 m cells, made by GDAL's COG driver):
#
#   cold, first pass   a fresh server, each of the pyramid's tiles asked for
#                      once (in a shuffled order): every one is made; wrk
#                      times a run by its duration, not by when its threads
#                      stop, so its rate is the server's count of tiles made
#                      over the time it took to stop growing (the pass fills
#                      the cache for the warm run)
#   cold, sustained    no memory cache (--memory-cache 0): every request
#                      makes its tile, for the whole 20 s
#   warm               every tile already in the memory cache
#   static folder      the same server over `optiland tiles`'s pyramid of
#                      the same raster (a file read per request)
#
# Requests go to tiles of the pyramid alone, at random. Any response other
# than 2xx, or a socket error, is reported and fails the run.
#
#   bench/serve_bench.sh [BUILD_DIR]      (default build/release; needs wrk
#                                          and Debian's python3-gdal)
# Environment: SECONDS_EACH (20), CONNECTIONS (64), WRK_THREADS (4),
# SERVER_THREADS (the server's default: every CPU).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
optiland="$build/optiland"
seconds="${SECONDS_EACH:-20}"
connections="${CONNECTIONS:-64}"
wrk_threads="${WRK_THREADS:-4}"
server_threads=()
[ -n "${SERVER_THREADS:-}" ] && server_threads=(--threads "$SERVER_THREADS")
for program in "$optiland" "$build/make_sample_terrain" wrk curl /usr/bin/python3; do
  command -v "$program" >/dev/null || { echo "missing: $program" >&2; exit 1; }
done

work="$(mktemp -d /tmp/serve-bench.XXXXXX)"
server=""
cleanup() {
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the raster and the pyramid in $work" >&2
"$build/make_sample_terrain" --utm --width 4097 "$work/plain.tif" >/dev/null
/usr/bin/python3 -c "
from osgeo import gdal
gdal.UseExceptions()
gdal.Translate('$work/terrain.tif', '$work/plain.tif', format='COG', creationOptions=['COMPRESS=DEFLATE'])"
rm "$work/plain.tif"
"$optiland" tiles "$work/terrain.tif" "$work/terrain" --zoom 10-14 -q
(cd "$work/terrain" && find . -name '*.terrain' | sed 's|^\.||' | sort) > "$work/tiles.txt"
tiles=$(wc -l < "$work/tiles.txt")
/usr/bin/python3 -c "
import random
paths = open('$work/tiles.txt').read().split()
random.Random(1).shuffle(paths)
open('$work/shuffled.txt', 'w').write('\n'.join(paths) + '\n')"

# Each wrk thread reads the list; `random` picks tiles at random, `once`
# takes every THREADS-th tile of the shuffled list from its own and stops
# when they are done.
cat > "$work/random.lua" <<EOF
local paths = {}
for line in io.lines("$work/tiles.txt") do paths[#paths + 1] = line end
local next_seed = 1
function setup(thread) thread:set("seed", next_seed); next_seed = next_seed + 1 end
function init(args) math.randomseed(seed) end
function request() return wrk.format("GET", paths[math.random(#paths)]) end
EOF
cat > "$work/once.lua" <<EOF
local paths = {}
for line in io.lines("$work/shuffled.txt") do paths[#paths + 1] = line end
local count = 0
function setup(thread) thread:set("id", count); count = count + 1 end
function init(args) step = $wrk_threads; at = id + 1 - step end
function request()
  at = at + step
  return wrk.format("GET", paths[math.min(at, #paths)])
end
function response(status, headers, body) if at > #paths then wrk.thread:stop() end end
EOF

start_server() {
  "$optiland" serve "$@" "${server_threads[@]}" --port 0 --connections 256 2> "$work/server.log" &
  server=$!
  for _ in $(seq 600); do
    grep -q "serving on" "$work/server.log" && break
    sleep 0.1
  done
  port=$(sed -n 's|.*serving on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/server.log")
  [ -n "$port" ] || { cat "$work/server.log" >&2; exit 1; }
}
stop_server() {
  kill -TERM "$server"
  wait "$server"
  server=""
}

# wrk's figures of a run: requests/s, p50, p99; a failed response fails.
measure() { # NAME SCRIPT DURATION [no-rate]
  local out="$work/wrk-$1.txt"
  wrk -t"$wrk_threads" -c"$connections" -d"$3" --latency -s "$2" "http://127.0.0.1:$port/" > "$out"
  if grep -q "Non-2xx\|Socket errors" "$out"; then
    cat "$out" >&2
    echo "$1: error responses" >&2
    exit 1
  fi
  local rate p50 p99
  rate=$(awk '/Requests\/sec/ {print $2}' "$out")
  [ -n "${4:-}" ] && rate="-"
  p50=$(awk '$1 == "50%" {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  printf "%-20s %12s %10s %10s   %s\n" "$1" "$rate" "$p50" "$p99" "$(awk '/requests in/ {print $1, "requests"}' "$out")"
}

echo "$tiles tiles of zooms 10 to 14; wrk -t$wrk_threads -c$connections, ${seconds} s a run; $(nproc) CPUs" >&2
printf "%-20s %12s %10s %10s\n" "run" "requests/s" "p50" "p99"

start_server "$work/terrain.tif" --zoom 10-14
made() { curl -s "http://127.0.0.1:$port/health" | sed -n 's/.*"made":\([0-9]*\).*/\1/p'; }
# The first pass's rate from the server's count of tiles made, read every
# 10 ms from the start of wrk until it stops growing.
first_pass_rate() {
  local start now count last=-1 still=0
  start=$(date +%s.%N)
  while :; do
    count=$(made)
    now=$(date +%s.%N)
    if [ "$count" = "$last" ] && [ "$count" -gt 0 ]; then
      still=$((still + 1))
      [ "$still" -ge 20 ] && break
    else
      still=0
      last=$count
      end=$now
    fi
    sleep 0.01
  done
  awk -v n="$last" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f tiles/s (%d made in %.2f s, timed by /health)\n", n / (b - a), n, b - a }'
}
first_pass_rate > "$work/first-pass.txt" &
timer=$!
measure "cold, first pass" "$work/once.lua" 10s no-rate
wait "$timer"
echo "  (first pass: $(cat "$work/first-pass.txt"), of $tiles tiles)"
measure "warm" "$work/random.lua" "${seconds}s"
stop_server

start_server "$work/terrain.tif" --zoom 10-14 --memory-cache 0
measure "cold, sustained" "$work/random.lua" "${seconds}s"
echo "  (tiles made: $(made))"
stop_server

start_server "$work/terrain"
measure "static folder" "$work/random.lua" "${seconds}s"
stop_server
