"""Figures of the Python package (prints; not a test).

    build/release/venv/bin/python bench/python_bench.py [--tool build/release/optiland]
        [--max-errors 10,5] [--rounds 3] [--large-runs 3] [--large-tolerance 10] [--large-threads 1,15]

The terrain is the project's fractal one (tools/fractal_terrain.h, seed 42),
4097 x 4097 whole heights from 0 to 5000 as float32, written by
make_sample_terrain (its heights 250 + t / 4 give back t exactly).

1. Tiles: the 256 tiles of 257 x 257 cut from it (neighbours share a row or
   column), meshed one after another on one thread. For each max error E the
   RTIN mesher (bench/rtin, the npm package @mapbox/martini, in one node
   process; installed with npm ci when missing) meshes each tile; its true
   largest error on the tile's grid points is measured (the heights
   interpolated linearly on its triangles, matplotlib's interpolator), and
   the tile is then meshed by optiland.mesh with that true error as its
   tolerance, so optiland's mesh is never the looser one. optiland's meshes
   are measured the same way. Printed: tiles per second (the median of
   --rounds rounds over all tiles) and triangles for both, and for the tool
   run once per tile on the same tiles as 16-bit PGMs (one process a tile,
   the OBJ written, as a shell loop does), at the same tolerances.
2. The binding's overhead: optiland.mesh on the whole 4097 x 4097 array
   against the "refine" seconds of the tool's summary line for the same
   grid as a float32 GeoTIFF (a PLY written, which is written after the
   refinement), same tolerance and threads, runs alternating tool, Python,
   tool, ...; medians.
"""

import argparse
import gc
import json
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

import matplotlib.tri as mtri
import numpy as np
from osgeo import gdal

import optiland

ROOT = pathlib.Path(__file__).resolve().parents[1]
RTIN = ROOT / "bench" / "rtin"
SIDE, TILE = 4097, 257
gdal.UseExceptions()


def fractal_terrain(maker, folder):
    path = folder / "fractal.tif"
    subprocess.run([str(maker), "--width", str(SIDE), "--relief", "1250", "--seed", "42", str(path)], check=True)
    h = gdal.Open(str(path)).ReadAsArray().astype(np.float64)
    t = (h - 250.0) * 4.0
    assert np.array_equal(t, np.round(t)) and t.min() == 0 and t.max() == 5000
    return t.astype(np.float32)


def tile_origins():
    return [(r, c) for r in range(0, SIDE - 1, TILE - 1) for c in range(0, SIDE - 1, TILE - 1)]


def true_error(heights, columns, rows, triangles):
    """The largest |height - mesh| over every grid point of the tile, the
    mesh interpolating the grid's heights at its vertices linearly on each
    triangle."""
    columns = np.asarray(columns, dtype=np.int64)
    rows = np.asarray(rows, dtype=np.int64)
    z = heights[rows, columns].astype(np.float64)
    interpolate = mtri.LinearTriInterpolator(mtri.Triangulation(columns, rows, np.asarray(triangles)), z)
    r, c = np.mgrid[0 : heights.shape[0], 0 : heights.shape[1]]
    fitted = interpolate(c.ravel().astype(np.float64), r.ravel().astype(np.float64))
    if np.ma.getmaskarray(fitted).any():
        raise RuntimeError("a grid point lies outside the mesh")
    error = float(np.max(np.abs(np.ma.getdata(fitted) - heights.ravel())))
    # The triangulation and its interpolator hold each other: freed only by
    # the collector, which these few large objects seldom wake.
    del interpolate
    gc.collect()
    return error


def install_rtin():
    installed = RTIN / "node_modules" / ".package-lock.json"
    if not installed.is_file() or (RTIN / "package-lock.json").stat().st_mtime > installed.stat().st_mtime:
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=RTIN, check=True)


def rtin_meshes(tiles, max_errors, rounds, folder):
    """Runs the RTIN mesher on every tile: {max error: (seconds per round,
    [(columns, rows, triangles) per tile])}."""
    install_rtin()
    np.stack(tiles).astype(np.float32).tofile(folder / "tiles.f32")
    run = subprocess.run(["node", str(RTIN / "rtin_tiles.js"), str(folder / "tiles.f32"), str(TILE),
                          ",".join(str(e) for e in max_errors), str(rounds), str(folder / "rtin.bin")],
                         check=True, capture_output=True, text=True)
    report = json.loads(run.stdout)
    data = np.fromfile(folder / "rtin.bin", dtype=np.uint32)
    at, out = 0, {}
    for entry in report["runs"]:
        meshes = []
        for _ in tiles:
            nv, nt = int(data[at]), int(data[at + 1])
            at += 2
            xy = data[at : at + 2 * nv].reshape(nv, 2)
            at += 2 * nv
            tri = data[at : at + 3 * nt].reshape(nt, 3)
            at += 3 * nt
            meshes.append((xy[:, 0], xy[:, 1], tri))
        out[entry["max_error"]] = (entry["seconds"], meshes)
    return out


def write_pgm(path, heights):
    samples = heights.astype(">u2")
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (heights.shape[1], heights.shape[0]))
        f.write(samples.tobytes())


def tiles_figures(args, big, folder):
    origins = tile_origins()
    tiles = [big[r : r + TILE, c : c + TILE] for r, c in origins]
    for k, t in enumerate(tiles):
        write_pgm(folder / f"{k}.pgm", t)
    print(f"1. {len(tiles)} tiles of {TILE} x {TILE} cut from the {SIDE} x {SIDE} fractal terrain (heights 0 to 5000),"
          f" one thread, medians of {args.rounds} rounds")
    for max_error in args.max_errors:
        # One node run for each max error: the meshes of a fine one are large.
        seconds, meshes = rtin_meshes(tiles, [max_error], args.rounds, folder)[max_error]
        rtin_errors = [true_error(t, *m) for t, m in zip(tiles, meshes)]
        rtin_triangles = sum(len(m[2]) for m in meshes)
        tolerances = rtin_errors  # optiland's bound is never looser than RTIN's true error
        python_s = []
        for _ in range(args.rounds):
            start = time.perf_counter()
            ours = [optiland.mesh(big[r : r + TILE, c : c + TILE], tolerance=tol, threads=1)
                    for (r, c), tol in zip(origins, tolerances)]
            python_s.append(time.perf_counter() - start)
        our_errors = [true_error(t, m.vertices[:, 0], m.vertices[:, 1], m.triangles) for t, m in zip(tiles, ours)]
        over = max(e - tol for e, tol in zip(our_errors, tolerances))
        gap = max(abs(e - m.largest_error) for e, m in zip(our_errors, ours))
        our_triangles = sum(len(m.triangles) for m in ours)

        start = time.perf_counter()
        tool_triangles = 0
        for k, tol in enumerate(tolerances):
            subprocess.run([args.tool, str(folder / f"{k}.pgm"), "-o", str(folder / f"{k}.obj"), "--tolerance",
                            repr(tol), "--threads", "1", "-q"], check=True)
            with open(folder / f"{k}.obj", "rb") as f:
                tool_triangles += sum(1 for line in f if line.startswith(b"f "))
        tool_s = time.perf_counter() - start

        rtin_rate = len(tiles) / statistics.median(seconds)
        python_rate = len(tiles) / statistics.median(python_s)
        print(f"   RTIN maxError {max_error:g}: true error mean {np.mean(rtin_errors):.2f}, "
              f"max {np.max(rtin_errors):.2f} (its own maxError {max_error:g})")
        print(f"     RTIN (node)      {rtin_rate:8.1f} tiles/s  {rtin_triangles:9d} triangles")
        print(f"     optiland.mesh    {python_rate:8.1f} tiles/s  {our_triangles:9d} triangles "
              f"({python_rate / rtin_rate:.2f}x RTIN's rate, {our_triangles / rtin_triangles:.3f} of its triangles;"
              f" true error at most its tolerance {'+' if over > 0 else '-'}{abs(over):.2g}, "
              f"= largest_error within {gap:.2g})")
        print(f"     tool a process   {len(tiles) / tool_s:8.1f} tiles/s  {tool_triangles:9d} triangles")


def tool_refine(args, path, tolerance, threads):
    run = subprocess.run([args.tool, str(path), "-o", str(path.with_suffix(".ply")), "--tolerance", str(tolerance),
                          "--threads", str(threads)], check=True, capture_output=True, text=True)
    summary = run.stderr.strip().splitlines()[-1]
    return float(re.search(r"refine ([0-9.]+)", summary).group(1)), summary


def large_figures(args, big, folder):
    path = folder / "large.tif"
    d = gdal.GetDriverByName("GTiff").Create(str(path), SIDE, SIDE, 1, gdal.GDT_Float32)
    d.GetRasterBand(1).WriteArray(big)
    d = None
    print(f"2. {SIDE} x {SIDE} at tolerance {args.large_tolerance:g}: the tool's refine (summary line) against "
          f"optiland.mesh, {args.large_runs} runs each, alternating; medians")
    for threads in args.large_threads:
        tool_s, python_s = [], []
        for _ in range(args.large_runs):
            seconds, summary = tool_refine(args, path, args.large_tolerance, threads)
            tool_s.append(seconds)
            start = time.perf_counter()
            m = optiland.mesh(big, tolerance=args.large_tolerance, threads=threads)
            python_s.append(time.perf_counter() - start)
        tool_m, python_m = statistics.median(tool_s), statistics.median(python_s)
        print(f"   threads {threads:2d}: tool refine {tool_m:.3f} s, optiland.mesh {python_m:.3f} s "
              f"({100 * (python_m / tool_m - 1):+.0f}%), {m.points} points; runs tool "
              f"{' '.join(f'{s:.3f}' for s in tool_s)}, python {' '.join(f'{s:.3f}' for s in python_s)}")
        print(f"      {summary}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=str(ROOT / "build" / "release" / "optiland"))
    parser.add_argument("--maker", default=str(ROOT / "build" / "release" / "make_sample_terrain"))
    parser.add_argument("--max-errors", default="10,5", type=lambda s: [float(x) for x in s.split(",")])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--large-runs", type=int, default=3)
    parser.add_argument("--large-tolerance", type=float, default=10.0)
    parser.add_argument("--large-threads", default="1,15", type=lambda s: [int(x) for x in s.split(",")])
    parser.add_argument("--skip-tiles", action="store_true")
    parser.add_argument("--skip-large", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        big = fractal_terrain(args.maker, folder)
        if not args.skip_tiles:
            tiles_figures(args, big, folder)
        if not args.skip_large:
            large_figures(args, big, folder)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
