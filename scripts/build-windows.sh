#!/usr/bin/env bash
# Cross-builds the 32-bit Windows plug-in with Debian's mingw-w64 toolchain:
# build/windows/vrml.kpn (the DLL) and build/windows/win-test-host.exe (the
# host that the Windows tests run under Wine). Installs the toolchain first
# when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --windows
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
  -DCMAKE_BUILD_TYPE=Release -DOPTILAND_WERROR=ON
cmake --build build/windows -j "$(nproc)"
echo "$(pwd)/build/windows/vrml.kpn"
