#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, only when
# one of them is missing. Safe to run again.
#
#   --build     only what building the tool and the module needs (the main
#               job): no test frameworks, readers or browsers
#   --windows   also the cross toolchain of the 32-bit Windows plug-in
#   --wine      also Wine with its 32-bit part and its fonts, for the
#               Windows tests (adds the i386 architecture when missing)
#
# Any other argument is one more package.
set -euo pipefail
build_only=false
for arg in "$@"; do [ "$arg" = --build ] && build_only=true; done
packages=(g++ cmake ninja-build libcli11-dev libgdal-dev libfltk1.3-dev libxfixes-dev libmeshoptimizer-dev zlib1g-dev
  libcpp-httplib-dev pkg-config)
# emscripten (with its binaryen and Debian's acorn) builds the engine as
# WebAssembly for the npm package (scripts/build-wasm.sh). Dask (the
# scheduler and worker commands) and nginx, which serves the COGs read over
# HTTP, run the tests of optiland.dask; nginx runs there as the test's own
# process on a loopback port, not as the system's service.
if ! $build_only; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev ghostscript assimp-utils netpbm view3dscene xvfb xauth imagemagick
    python3-gdal python3-numpy python3-matplotlib python3-meshio python3-vtk9 chromium firefox-esr
    pybind11-dev python3-pybind11 python3-dev python3-pytest python3-setuptools python3-wheel python3-venv emscripten
    python3-distributed python3-dask python3-pandas nginx wrk)
fi
# node and npm bundle the HTML preview and run the glTF readers of the tests;
# a machine may have them from elsewhere than Debian's packages, so only their
# commands are looked for.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
for arg in "$@"; do
  case "$arg" in
    --build) ;;
    --windows) packages+=(g++-mingw-w64-i686-win32) ;;
    --wine) packages+=(wine wine32:i386 fonts-wine) ;;
    *) packages+=("$arg") ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  for p in "${missing[@]}"; do
    if [[ "$p" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      $SUDO dpkg --add-architecture i386
    fi
  done
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The npm packages, their versions fixed by each folder's lock file:
# three.js, which the build inlines into the HTML preview (tools/preview),
# and what the tests run in node, the glTF readers, puppeteer-core, which
# drives the browsers, and CesiumJS, the globe viewer that the browser loads
# the terrain tiles in (tests/readers); the npm package's own tools (esbuild,
# three.js for its demo page, puppeteer-core, TypeScript: wasm/npm) and the
# RTIN mesher its benchmark runs beside it (wasm/npm/bench). Installed when
# a folder has none yet, or again when its lock file is newer than the
# install (npm records the install in node_modules/.package-lock.json).
root="$(cd "$(dirname "$0")/.." && pwd)"
folders=(tools/preview)
$build_only || folders+=(tests/readers wasm/npm wasm/npm/bench)
for folder in "${folders[@]}"; do
  installed="$root/$folder/node_modules/.package-lock.json"
  if [ ! -f "$installed" ] || [ "$root/$folder/package-lock.json" -nt "$installed" ]; then
    echo "Installing the npm packages of $folder (npm ci)"
    (cd "$root/$folder" && npm ci --no-audit --no-fund)
  fi
done
