"""optiland.mesh against the command-line tool: the same float32 grid,
written as a GeoTIFF and meshed by the built tool, gives the same faces."""

import subprocess

import numpy as np
import pytest

import optiland
from conftest import face_set, hills

gdal = pytest.importorskip("osgeo.gdal")


def read_obj(path):
    vertices, faces = [], []
    for line in path.read_text().splitlines():
        if line.startswith("v "):
            vertices.append(tuple(float(x) for x in line.split()[1:4]))
        elif line.startswith("f "):
            faces.append(tuple(int(x.split("/")[0]) - 1 for x in line.split()[1:4]))
    corners = [(int(x), int(y)) for x, y, _ in vertices]
    out = set()
    for f in faces:
        t = tuple(corners[i] for i in f)
        k = t.index(min(t))
        out.add(t[k:] + t[:k])
    return out, {(int(x), int(y)): z for x, y, z in vertices}


@pytest.mark.parametrize("threads", [1, 4])
def test_the_same_faces_as_the_tool(tool, tmp_path, threads):
    heights = (hills(301, 257, noise=6.0) + np.random.default_rng(7).uniform(0, 1, (301, 257))).astype(np.float32)
    raster = tmp_path / "grid.tif"
    dataset = gdal.GetDriverByName("GTiff").Create(str(raster), 257, 301, 1, gdal.GDT_Float32)
    dataset.GetRasterBand(1).WriteArray(heights)
    dataset = None
    obj = tmp_path / "grid.obj"
    tolerance, tile_size = 1.25, 64
    subprocess.run(
        [str(tool), str(raster), "-o", str(obj), "--coordinates", "grid", "--tolerance", str(tolerance),
         "--threads", str(threads), "--tile-size", str(tile_size), "-q"],
        check=True, timeout=120,
    )
    faces, tool_heights = read_obj(obj)
    m = optiland.mesh(heights, tolerance=tolerance, threads=threads, tile_size=tile_size)
    assert len(faces) > 1000
    assert face_set(m) == faces
    ours = {(int(x), int(y)): z for x, y, z in m.vertices.tolist()}
    assert ours == pytest.approx(tool_heights, abs=1e-4)
