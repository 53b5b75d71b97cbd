"""Builds the optiland package from the checkout, the engine included.

    python3 -m venv --system-site-packages VENV
    VENV/bin/pip install --no-build-isolation --no-index ./python

A pip build has no CMake tree to link against, so the extension compiles the
engine's sources itself (plugin/ and files/), with the flags the CMake build
gives them: C++20 and no fused multiply-add, so that meshes match the
command-line tool's exactly.
OPTILAND_BUILD_JOBS sets how many files compile at once (default: all CPUs).
"""

import glob
import os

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


ParallelCompile("OPTILAND_BUILD_JOBS").install()

extension = Pybind11Extension(
    "optiland._core",
    [os.path.join(HERE, "src", "module.cpp")] + engine_sources(),
    include_dirs=[ROOT, os.path.join(ROOT, "include")],
    cxx_std=20,
    extra_compile_args=["-ffp-contract=off", "-O2", "-pthread"],
    extra_link_args=["-pthread"],
)

setup(
    name="optiland",
    version="0.1.0",
    description="Terrain height grids reduced to triangle meshes by greedy insertion",
    packages=["optiland"],
    package_data={"optiland": ["__init__.pyi", "py.typed"]},
    ext_modules=[extension],
    cmdclass={"build_ext": build_ext},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
)
