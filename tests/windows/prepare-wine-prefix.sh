#!/usr/bin/env bash
# Makes the private Wine prefix for the Windows tests, once: a new prefix
# (wineboot, about 15 s), no window manager decorations ("Managed"=N, else
# every window waits for one), and the marlett font for the caption buttons.
# Does nothing when the prefix is ready. Usage: prepare-wine-prefix.sh DIR
set -euo pipefail
prefix=$1
stamp="$prefix/.windows-tests-ready"
[ -f "$stamp" ] && exit 0
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$(dirname "$prefix")"
timeout 300 wineboot -i >/dev/null 2>&1
wineserver -w
timeout 120 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
marlett=$(dpkg -L fonts-wine 2>/dev/null | grep -m1 '/marlett\.ttf$' || true)
if [ -n "$marlett" ]; then cp "$marlett" "$prefix/drive_c/windows/Fonts/"; fi
wineserver -w
touch "$stamp"
