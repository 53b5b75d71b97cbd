"""Figures of the Python package (prints; not a test).

    build/release/venv/bin/python bench/python_bench.py [--tool build/release/optiland] [--tiles 200] [--large 4097]

1. 257 x 257 float32 tiles meshed in a Python loop, one thread a call:
   tiles per second, against the tool run once per tile on the same tiles
   written as float32 GeoTIFFs (a process a tile, as a shell loop does).
2. The overhead of Python on a large grid: optiland.mesh on a LARGE x LARGE
   array against the "refine" seconds of the tool's summary line for the
   same grid, both on one thread.
"""

import argparse
import pathlib
import re
import subprocess
import tempfile
import time

import numpy as np
from osgeo import gdal

import optiland


def terrain(side, seed):
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:side, 0:side]
    z = 300 + 150 * np.sin(c / (20 + 5 * rng.random())) * np.cos(r / (25 + 5 * rng.random()))
    return (z + rng.normal(0, 0.3, z.shape)).astype(np.float32)


def write_tif(path, heights):
    d = gdal.GetDriverByName("GTiff").Create(str(path), heights.shape[1], heights.shape[0], 1, gdal.GDT_Float32)
    d.GetRasterBand(1).WriteArray(heights)
    d = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default="build/release/optiland")
    parser.add_argument("--tiles", type=int, default=200)
    parser.add_argument("--tolerance", type=float, default=1.0)
    parser.add_argument("--large", type=int, default=4097)
    args = parser.parse_args()
    tiles = [terrain(257, k) for k in range(args.tiles)]

    start = time.perf_counter()
    points = sum(optiland.mesh(t, tolerance=args.tolerance, threads=1).points for t in tiles)
    python_s = time.perf_counter() - start
    print(f"python: {args.tiles} tiles of 257 x 257 in {python_s:.3f} s: {args.tiles / python_s:.1f} tiles/s "
          f"({points / args.tiles:.0f} points a tile, tolerance {args.tolerance})")

    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        for k, t in enumerate(tiles):
            write_tif(folder / f"{k}.tif", t)
        command = [args.tool, "IN.tif", "-o", "OUT.obj", "--coordinates", "grid", "--tolerance", str(args.tolerance),
                   "--threads", "1", "-q"]
        start = time.perf_counter()
        for k in range(len(tiles)):
            subprocess.run([args.tool, str(folder / f"{k}.tif"), "-o", str(folder / f"{k}.obj"), "--coordinates",
                            "grid", "--tolerance", str(args.tolerance), "--threads", "1", "-q"], check=True)
        tool_s = time.perf_counter() - start
        print(f"tool:   {args.tiles} tiles in {tool_s:.3f} s: {args.tiles / tool_s:.1f} tiles/s "
              f"(one process a tile, OBJ written: {' '.join(command)})")

        large = terrain(args.large, 99)
        start = time.perf_counter()
        m = optiland.mesh(large, tolerance=args.tolerance, threads=1)
        python_s = time.perf_counter() - start
        write_tif(folder / "large.tif", large)
        run = subprocess.run([args.tool, str(folder / "large.tif"), "-o", str(folder / "large.obj"), "--coordinates",
                              "grid", "--tolerance", str(args.tolerance), "--threads", "1"],
                             check=True, capture_output=True, text=True)
        refine = float(re.search(r"refine ([0-9.]+)", run.stderr).group(1))
        print(f"large:  {args.large} x {args.large}, {m.points} points: optiland.mesh {python_s:.3f} s, "
              f"the tool's refine {refine:.3f} s ({run.stderr.strip().splitlines()[-1]})")


if __name__ == "__main__":
    main()
