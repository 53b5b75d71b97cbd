#!/usr/bin/env bash
# Installs the build under a fresh prefix and runs the installed tool and
# host from there, as the README shows them.
#   install_test.sh BUILD_DIR SAMPLE_PGM
set -euo pipefail
build=$1
sample=$2
prefix=$(mktemp -d "$build/install-test.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/optiland bin/brenmoor-host lib/brenmoor/vrml.kpn; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

"$prefix/bin/optiland" "$sample" -o "$prefix/sample.obj" -q
grep -q '^f ' "$prefix/sample.obj" || { echo "the installed tool wrote no faces" >&2; exit 1; }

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
echo "installed and ran: $(ls "$prefix/bin" | tr '\n' ' ')"
