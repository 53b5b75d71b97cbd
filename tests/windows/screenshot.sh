#!/usr/bin/env bash
# Writes a picture of the Windows dialog as Wine draws it: the test host
# opens the dialog with the default values (an empty settings key), shows a
# background colour, and waits while ImageMagick's import captures the
# screen of a virtual display, cropped to the dialog; then it cancels.
# Usage: screenshot.sh <win-test-host.exe> <vrml.kpn> <wine prefix> <picture.png>
set -euo pipefail
host=$1 dll=$2 prefix=$3 picture=$4
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/prepare-wine-prefix.sh" "$prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
winpath() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }
printf 'FGRID 3 2 10 13\n10.0 10.5 11.0\n12.0 12.2 13.0\n' > "$work/terrain.fgrid"
cat > "$work/script.txt" <<SCRIPT
press SetBackgroundButton
colour 0 128 255
layout
wait-file $(winpath "$work/captured")
close
SCRIPT
export WINEPREFIX="$prefix" WINEDEBUG=-all work picture host
win_script=$(winpath "$work/script.txt") win_dll=$(winpath "$dll") win_terrain=$(winpath "$work/terrain.fgrid")
export win_script win_dll win_terrain
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  timeout 60 wine "$host" --reset-settings --script "$win_script" "$win_dll" "$win_terrain" > "$work/host.log" 2>&1 &
  for _ in $(seq 300); do grep -q "^layout default" "$work/host.log" && break; sleep 0.1; done
  sleep 0.3
  read -r _ _ x y w h < <(grep "^layout window" "$work/host.log")
  status=0
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$picture" || status=$?
  touch "$work/captured"
  wait || status=$?
  wineserver -k || true
  exit $status'
echo "$picture"
