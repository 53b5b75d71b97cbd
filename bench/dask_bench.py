#!/usr/bin/python3
"""Tiles per second of optiland.dask.build_pyramid against one tool run.

    build/release/venv/bin/python bench/dask_bench.py [--tool build/release/optiland] [--size 4097]

Writes a COG of SIZE x SIZE cells (0.0002 degrees: zoom 14 is its native
zoom), serves it with nginx on a loopback port, and builds its pyramid to
zoom 14: once with `optiland tiles --threads 12` (and once with --threads 1), then on a Dask cluster of
1, 2 and 4 worker processes of 3 threads each (tasks of one thread, twice
as many tasks as threads), and on the last count again as workers of one
slot running tasks of 3 threads, from the local file and over HTTP. Prints
tiles/s, the efficiency against the tool's throughput per thread
(tiles/s / (workers x 3) / (tool tiles/s / 12)), and for HTTP the requests
and bytes nginx served per tile. Run it on a quiet machine; the figures
vary by some per cent between runs.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))

import numpy as np  # noqa: E402
from osgeo import gdal, osr  # noqa: E402

import optiland.dask  # noqa: E402
from conftest import hills  # noqa: E402
from servers import Cluster, Nginx, served_folder  # noqa: E402

ZOOM = (0, 14)


def write_cog(path, size):
    z = (hills(size, size, noise=3.0) * 5).astype(np.float32)
    mem = gdal.GetDriverByName("MEM").Create("", size, size, 1, gdal.GDT_Float32)
    mem.SetGeoTransform((7.0, 0.0002, 0.0, 46.5, 0.0, -0.0002))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    mem.SetProjection(srs.ExportToWkt())
    mem.GetRasterBand(1).WriteArray(z)
    gdal.GetDriverByName("COG").CreateCopy(str(path), mem, options=["COMPRESS=DEFLATE", "BLOCKSIZE=512"])
    os.chmod(path, 0o644)


def tool_run(tool, raster, out, threads):
    """tiles/s of one tool run (wall time, the process's start included),
    and its seconds."""
    shutil.rmtree(out, ignore_errors=True)
    start = time.monotonic()
    subprocess.run([str(tool), "tiles", str(raster), str(out), "--zoom", f"{ZOOM[0]}-{ZOOM[1]}", "--threads",
                    str(threads), "-q"], check=True)
    seconds = time.monotonic() - start
    return sum(1 for _ in out.rglob("*.terrain")) / seconds, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", default=str(ROOT / "build" / "release" / "optiland"))
    parser.add_argument("--size", type=int, default=4097)
    parser.add_argument("--workers", default="1,2,4")
    args = parser.parse_args()

    served = served_folder()
    work = pathlib.Path(tempfile.mkdtemp(prefix="optiland-dask-bench-"))
    raster = served / "dem.tif"
    write_cog(raster, args.size)
    size = raster.stat().st_size
    server = Nginx(served).start()
    url = f"/vsicurl/{server.url}/dem.tif"
    try:
        rate, seconds = tool_run(args.tool, raster, work / "out", 12)
        tiles = sum(1 for _ in (work / "out").rglob("*.terrain"))
        per_thread = rate / 12
        one, one_seconds = tool_run(args.tool, raster, work / "out", 1)
        print(f"COG {args.size}^2, {size / 1e6:.1f} MB; {tiles} tiles of zooms {ZOOM[0]}-{ZOOM[1]}")
        print(f"optiland tiles --threads 12 (file): {seconds:.2f} s, {rate:.0f} tiles/s, "
              f"{per_thread:.0f} tiles/s per thread")
        print(f"optiland tiles --threads 1 (file): {one_seconds:.2f} s, {one:.0f} tiles/s")
        print("effic.: tiles/s over (threads x the 12-thread run's tiles/s per thread); "
              "effic.1: the same against the 1-thread run's")
        print("slots x threads: a worker's task slots (its Dask threads) x the threads of each task")
        print(f"{'source':6} {'workers':>7} {'slots':>7} {'tasks':>5} {'seconds':>8} {'tiles/s':>8} {'effic.':>6} "
              f"{'effic.1':>7} {'req/tile':>8} {'bytes/tile':>10} {'served/file':>11}")
        layouts = [(workers, 3, 1) for workers in [int(w) for w in args.workers.split(",")]]
        # The same threads as the last, as one task slot a worker running
        # tasks of three threads (fewer tasks, each reading the raster once).
        layouts.append((layouts[-1][0], 1, 3))
        for workers, slots, threads in layouts:
            cluster = Cluster(workers=workers, threads=slots)
            try:
                client = cluster.client(workers=workers)
                for source, path in (("file", str(raster)), ("http", url)):
                    out = work / "out"
                    shutil.rmtree(out, ignore_errors=True)
                    before = len(server.requests())
                    start = time.monotonic()
                    figures = optiland.dask.build_pyramid(path, out, zoom=ZOOM, client=client,
                                                          threads_per_task=threads)
                    seconds = time.monotonic() - start
                    rate = figures["tiles_written"] / seconds
                    used = workers * slots * threads
                    line = (f"{source:6} {workers:7d} {slots:2d}x{threads:<2d}  {figures['tasks']:5d} {seconds:8.2f} "
                            f"{rate:8.0f} {rate / (used * per_thread):6.0%} {rate / (used * one):7.0%}")
                    if source == "http":
                        got = [r for r in server.requests()[before:] if r[1] == "/dem.tif"]
                        served_bytes = sum(r[3] for r in got)
                        line += (f" {len(got) / figures['tiles_written']:8.2f} "
                                 f"{served_bytes / figures['tiles_written']:10.0f} {served_bytes / size:11.2f}")
                    print(line, flush=True)
                client.close()
            finally:
                cluster.close()
    finally:
        server.close()
        shutil.rmtree(served, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
