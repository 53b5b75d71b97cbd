"""Builds the optiland package from the checkout, the engine included.

    python3 -m venv --system-site-packages VENV
    VENV/bin/pip install --no-build-isolation --no-index ./python

A pip build has no CMake tree to link against, so the extension compiles the
engine's sources itself (plugin/ and files/), with the flags the CMake build
gives them: C++20 and no fused multiply-add, so that meshes match the
command-line tool's exactly.

Rasters (read_raster, mesh_raster) and the tool's files (Mesh.write) also
compile raster/, map/ and the tool's atomic writers, and need GDAL (found by
pkg-config or gdal-config: libgdal-dev) and meshoptimizer
(libmeshoptimizer-dev). Without either the package meshes numpy arrays alone
and those functions raise RuntimeError saying why. The HTML preview's viewer
is bundled from tools/preview's npm packages (npm ci in tools/preview) by
esbuild and inlined by cmake/PreviewScripts.cmake, as the CMake build does;
without them (or without cmake) Mesh.write refuses the html kind.
The terrain tiles (optiland.tiles) compile tiles/ and raster/ and need GDAL
and zlib (zlib1g-dev); without them optiland.tiles raises RuntimeError.
OPTILAND_BUILD_JOBS sets how many files compile at once (default: all CPUs).
"""

import glob
import os
import shutil
import subprocess
import sys

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)



def engine_sources():
    sources = sorted(glob.glob(os.path.join(ROOT, "plugin", "**", "*.cpp"), recursive=True))
    if not sources:
        raise SystemExit("optiland: the engine's sources (plugin/) are not beside python/: build from the checkout")
    # The engine's writers put their files in place through files/.
    return sources + sorted(glob.glob(os.path.join(ROOT, "files", "*.cpp")))


def note(text):
    print("optiland: " + text, file=sys.stderr)


def command_output(*command):
    try:
        return subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        return None


def gdal_flags():
    """GDAL's compile and link flags, or None where it is not found."""
    cflags, libs = command_output("pkg-config", "--cflags", "gdal"), command_output("pkg-config", "--libs", "gdal")
    if cflags is None or libs is None:
        cflags, libs = command_output("gdal-config", "--cflags"), command_output("gdal-config", "--libs")
    return None if cflags is None or libs is None else (cflags, libs)


def has_meshoptimizer():
    folders = [d for d in os.environ.get("CPATH", "").split(os.pathsep) if d] + ["/usr/include", "/usr/local/include"]
    return any(os.path.isfile(os.path.join(d, "meshoptimizer.h")) for d in folders)


def has_zlib():
    folders = [d for d in os.environ.get("CPATH", "").split(os.pathsep) if d] + ["/usr/include", "/usr/local/include"]
    return any(os.path.isfile(os.path.join(d, "zlib.h")) for d in folders)


def preview_source():
    """The preview's scripts inlined into a source, made as map/CMakeLists.txt
    makes it; None where the npm packages or cmake are missing."""
    modules = os.path.join(ROOT, "tools", "preview", "node_modules")
    esbuild = os.path.join(modules, "esbuild", "bin", "esbuild")
    three = os.path.join(modules, "three")
    cmake = shutil.which("cmake")
    if not os.path.isfile(esbuild) or not os.path.isfile(os.path.join(three, "package.json")) or cmake is None:
        return None
    out = os.path.join(HERE, "build", "generated")
    os.makedirs(out, exist_ok=True)
    bundle = os.path.join(out, "preview-bundle.js")
    source = os.path.join(out, "PreviewScripts.cpp")
    subprocess.run([esbuild, os.path.join(ROOT, "map", "HtmlPreview.js"), "--bundle", "--minify", "--format=esm",
                    "--target=es2020", "--legal-comments=eof", "--log-level=warning", "--outfile=" + bundle],
                   check=True, env=dict(os.environ, NODE_PATH=modules))
    subprocess.run([cmake, "-DTHREE_DIR=" + three, "-DBUNDLE=" + bundle, "-DPAGE_DIR=" + os.path.join(ROOT, "map"),
                    "-DOUTPUT=" + source, "-P", os.path.join(ROOT, "cmake", "PreviewScripts.cmake")], check=True)
    return source


sources = [os.path.join(HERE, "src", "module.cpp")] + engine_sources()
compile_args = ["-ffp-contract=off", "-O2", "-pthread"]
link_args = ["-pthread"]
macros = []
gdal = gdal_flags()
if gdal is None:
    note("GDAL not found (pkg-config gdal, gdal-config: libgdal-dev): built without read_raster, mesh_raster, "
         "Mesh.write and optiland.tiles")
elif not has_meshoptimizer():
    note("meshoptimizer.h not found (libmeshoptimizer-dev): built without read_raster, mesh_raster and Mesh.write")
else:
    sources += [os.path.join(HERE, "src", "geo.cpp")]
    sources += sorted(glob.glob(os.path.join(ROOT, "raster", "*.cpp")))
    sources += sorted(glob.glob(os.path.join(ROOT, "map", "*.cpp")))
    preview = preview_source()
    if preview is None:
        note("tools/preview/node_modules (npm ci in tools/preview) or cmake not found: built without the HTML "
             "preview (Mesh.write refuses html)")
        sources.append(os.path.join(HERE, "src", "NoPreview.cpp"))
        macros.append(("OPTILAND_PYTHON_NO_PREVIEW", None))
    else:
        sources.append(preview)
    macros.append(("OPTILAND_PYTHON_GEO", None))
    link_args += ["-lmeshoptimizer"]
if gdal is not None and not has_zlib():
    note("zlib.h not found (zlib1g-dev): built without optiland.tiles")
elif gdal is not None:
    if ("OPTILAND_PYTHON_GEO", None) not in macros:
        sources += sorted(glob.glob(os.path.join(ROOT, "raster", "*.cpp")))
    sources += [os.path.join(HERE, "src", "tiles.cpp")]
    sources += sorted(glob.glob(os.path.join(ROOT, "tiles", "*.cpp")))
    macros.append(("OPTILAND_PYTHON_TILES", None))
    link_args += ["-lz"]
if gdal is not None:
    compile_args += gdal[0]
    link_args += gdal[1]

ParallelCompile("OPTILAND_BUILD_JOBS").install()

extension = Pybind11Extension(
    "optiland._core",
    sources,
    include_dirs=[ROOT, os.path.join(ROOT, "include")],
    define_macros=macros,
    cxx_std=20,
    extra_compile_args=compile_args,
    extra_link_args=link_args,
)

setup(
    name="optiland",
    version="0.1.0",
    description="Terrain height grids reduced to triangle meshes by greedy insertion",
    packages=["optiland"],
    package_data={"optiland": ["__init__.pyi", "tiles.pyi", "py.typed"]},
    ext_modules=[extension],
    cmdclass={"build_ext": build_ext},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
)
