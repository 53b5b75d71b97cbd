#!/usr/bin/env bash
# Installs the build under a fresh prefix and runs the installed tool and
# host from there, as the README shows them.
#   install_test.sh BUILD_DIR SAMPLE_PGM [PYTHON_DIR]
# PYTHON_DIR: where under the prefix the Python package is installed, when
# the build has its module.
set -euo pipefail
build=$1
sample=$2
python_dir=${3:-}
prefix=$(cd "$(mktemp -d "$build/install-test.XXXXXX")" && pwd)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/optiland lib/optiland/liboptiland-gdal.so bin/brenmoor-host lib/brenmoor/vrml.kpn; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

"$prefix/bin/optiland" "$sample" -o "$prefix/sample.obj" -q
grep -q '^f ' "$prefix/sample.obj" || { echo "the installed tool wrote no faces" >&2; exit 1; }
# A raster that GDAL reads: the installed tool finds its GDAL module in
# lib/optiland/ from bin/.
printf 'ncols 3\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 30\n1 2 3\n4 5 6\n7 8 9\n' >"$prefix/grid.asc"
"$prefix/bin/optiland" "$prefix/grid.asc" -o "$prefix/grid.obj" -q
grep -q '^f ' "$prefix/grid.obj" || { echo "the installed tool meshed no raster through GDAL" >&2; exit 1; }

# One export through the installed module, its dialog answered by a script.
cat >"$prefix/answers" <<ANSWERS
press Button1
save $prefix/export.tin
press OKButton
ANSWERS
XDG_CONFIG_HOME="$prefix/config" "$prefix/bin/brenmoor-host" --answers "$prefix/answers" \
  --transcript "$prefix/transcript" "$prefix/lib/brenmoor/vrml.kpn" "$sample" >"$prefix/host.out"
grep -q '^result: 1' "$prefix/host.out" || { cat "$prefix/host.out" "$prefix/transcript" >&2; exit 1; }
[ -s "$prefix/export.tin" ] || { echo "the installed module wrote no TIN" >&2; exit 1; }
# The library: the example, a project of its own, built against the
# installed headers and engine (find_package(optiland CONFIG)) and run.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$source_dir/examples" -B "$prefix/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/example" >/dev/null
"$prefix/example/mesh_grid" 129 0.5 | grep -q '^129 x 129 grid: .* (tolerance 0.5 met)$' ||
  { echo "the example built against the installed engine did not mesh" >&2; exit 1; }
# The writers' library (optiland::map), which a build with the writers
# installs: its example writes a .glb.
targets=$(find "$prefix" -name optilandTargets.cmake | head -n 1)
if [ -n "$targets" ] && grep -q 'optiland::map' "$targets"; then
  "$prefix/example/write_glb" "$prefix/example.glb" 129 0.5 >/dev/null &&
    [ "$(head -c 4 "$prefix/example.glb")" = glTF ] ||
    { echo "the writers' example built against the installed library wrote no .glb" >&2; exit 1; }
  map_note=" and the writers' example"
else
  map_note=""
fi
# The Python package, imported from the prefix by Debian's python3 (run
# elsewhere than the checkout, whose python/ folder is no package).
python_note=""
if [ -n "$python_dir" ]; then
  (cd "$prefix" && PYTHONPATH="$prefix/$python_dir" /usr/bin/python3 -c '
import numpy, optiland, sys
assert optiland.__file__.startswith(sys.argv[1]), optiland.__file__
m = optiland.mesh(numpy.add.outer(numpy.arange(9.0), numpy.arange(9.0) ** 2), tolerance=0.5, threads=1)
assert m.tolerance_met and m.points >= 4, m
# The raster functions and the writers, HTML preview included, where built.
if optiland._core._has_rasters:
    r = optiland.mesh_raster(sys.argv[2], tolerance=20.0, threads=2)
    r.write("sample.glb")
    r.write("sample.html")
    assert open("sample.glb", "rb").read(4) == b"glTF"
    assert b"<html" in open("sample.html", "rb").read(200).lower()
' "$prefix/$python_dir" "$sample") || { echo "the installed Python package did not mesh" >&2; exit 1; }
  python_note=" and the Python package"
fi
echo "installed and ran: $(ls "$prefix/bin" | tr '\n' ' ')and the example against the installed engine$map_note$python_note"
