#!/usr/bin/python3
"""Checks that each room of the source tree includes only from the rooms it
may use: the engine (plugin/ and its folders) nothing of the plug-in's
shell, the tool or the tests; the public headers (include/optiland) nothing
but the standard library; and so on, as ALLOWED says.

    include_directions.py SOURCE_DIR      exit 1 and a line per breach
    include_directions.py --self-test     a tree with a breach must fail
"""
import os
import re
import sys
import tempfile

# room -> the other rooms its files may include from.
ALLOWED = {
    "include": set(),
    "examples": {"include"},
    "files": set(),
    "plugin": {"plugin/heightfield", "plugin/mesh"},
    "plugin/heightfield": {"plugin"},
    "plugin/mesh": {"plugin"},
    "plugin/output": {"plugin", "plugin/mesh", "plugin/heightfield", "files"},
    "plugin/tiled": {"plugin", "plugin/heightfield", "plugin/mesh"},
    "plugin/api": {"include", "plugin", "plugin/heightfield", "plugin/mesh", "plugin/tiled"},
    "map": {"include", "plugin", "plugin/heightfield", "plugin/mesh", "plugin/output", "files"},
    "raster": {"plugin", "plugin/heightfield", "plugin/output", "plugin/tiled", "files"},
    "tiles": {"plugin", "plugin/heightfield", "plugin/mesh", "plugin/output", "plugin/tiled", "files", "raster"},
    "core": {"parameters", "plugin", "plugin/heightfield", "plugin/mesh", "plugin/output", "files"},
    "parameters": {"core"},
    "python": {"include", "plugin", "plugin/heightfield", "plugin/mesh", "plugin/output", "plugin/tiled", "files",
               "map", "raster", "tiles"},
    "serve": {"files", "raster", "tiles"},
    "tools": {"plugin", "plugin/heightfield"},
    "tools/optiland": {"include", "plugin", "plugin/heightfield", "plugin/mesh", "plugin/output", "plugin/tiled",
                       "files", "map", "raster", "serve", "tiles", "tools"},
    "tools/brenmoor-host": {"core", "plugin", "plugin/heightfield", "raster", "tools"},
    "tools/win-test-host": {"core", "parameters", "tools/brenmoor-host"},
    "wasm": {"include", "map", "tiles"},
}
TOPS = ("include", "examples", "plugin", "files", "map", "raster", "tiles", "serve", "core", "parameters", "tools", "python",
        "wasm")


def room_of(path):
    parts = path.split("/")
    if parts[0] == "include":
        return "include"
    if parts[0] in ("plugin", "tools") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def breaches(source):
    found = []
    for top in TOPS:
        for folder, dirs, files in os.walk(os.path.join(source, top)):
            dirs[:] = [d for d in dirs if d not in ("node_modules", "build")]
            for name in files:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), source)
                room = room_of(path)
                with open(os.path.join(source, path), errors="replace") as f:
                    text = f.read()
                for line_number, line in enumerate(text.splitlines(), 1):
                    m = re.match(r'\s*#\s*include\s*"([^"]+)"', line)
                    if not m:
                        continue
                    target = m.group(1)
                    if target.startswith("optiland/"):
                        other = "include"
                    elif "/" in target:
                        other = room_of(target)
                    else:
                        other = room  # beside the file
                    if other != room and other not in ALLOWED.get(room, set()):
                        found.append(f"{path}:{line_number}: {room} may not include {target} ({other})")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "plugin/mesh"))
        with open(os.path.join(tree, "plugin/mesh/Bad.cpp"), "w") as f:
            f.write('#include "plugin/array.h"\n#include "core/ExportRun.h"\n')
        # The tiles library is the tool's foundation, never the other way.
        os.makedirs(os.path.join(tree, "tiles"))
        with open(os.path.join(tree, "tiles/Bad.cpp"), "w") as f:
            f.write('#include "raster/GdalInput.h"\n#include "tools/optiland/Options.h"\n')
        found = sorted(breaches(tree))
        if (len(found) != 2 or "core/ExportRun.h" not in found[0] or "tools/optiland/Options.h" not in found[1]):
            print("the check missed a breach:", found)
            return 1
    print("a breach is found")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    found = breaches(sys.argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
