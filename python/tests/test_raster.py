"""read_raster and mesh_raster: the heights GDAL reads, the tool's mesh of
a raster (vertex set and triangles of its OBJ), a raster too large for the
memory read by windows, and the errors of bad inputs."""

import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import optiland
from rasters import make_rasters, write_tif

gdal = pytest.importorskip("osgeo.gdal")
from osgeo import osr  # noqa: E402


@pytest.fixture(scope="module")
def rasters(tmp_path_factory):
    return make_rasters(tmp_path_factory.mktemp("rasters"))


@pytest.mark.parametrize("name", ["utm", "holes", "vsimem"])
def test_read_raster_gives_gdal_s_heights_transform_and_crs(rasters, name):
    path = str(rasters["holes" if name == "vsimem" else name])
    if name == "vsimem":
        # One of GDAL's virtual paths: the package's GDAL is the process's.
        gdal.FileFromMemBuffer("/vsimem/holes.tif", open(path, "rb").read())
        path = "/vsimem/holes.tif"
    try:
        raster = optiland.read_raster(path)
        dataset = gdal.Open(path)
        band = dataset.GetRasterBand(1)
        expected = band.ReadAsArray().astype(np.float32)
        if band.GetNoDataValue() is not None:
            expected[expected == band.GetNoDataValue()] = np.nan
        assert raster.heights.dtype == np.float32 and raster.heights.shape == expected.shape
        np.testing.assert_array_equal(raster.heights, expected)
        if name != "utm":
            assert np.isnan(raster.heights[0, 0]) and np.isnan(raster.heights[50, 70])
        assert raster.transform == dataset.GetGeoTransform()
        assert osr.SpatialReference(wkt=raster.crs).IsSame(osr.SpatialReference(wkt=dataset.GetProjection()))
    finally:
        if name == "vsimem":
            gdal.Unlink(path)


def test_read_raster_of_a_pgm_and_of_a_raster_without_crs(rasters, tmp_path):
    pgm = optiland.read_raster(rasters["pgm"])
    grey = np.frombuffer(rasters["pgm"].read_bytes()[-97 * 113 * 2:], dtype=">u2").reshape(97, 113)
    np.testing.assert_array_equal(pgm.heights, grey.astype(np.float32))
    assert pgm.transform == (0.0, 1.0, 0.0, 0.0, 0.0, 1.0) and pgm.crs == ""
    plain = write_tif(tmp_path / "plain.tif", np.arange(12, dtype=np.float32).reshape(3, 4), (10, 2, 0, 20, 0, -2))
    raster = optiland.read_raster(plain)
    assert raster.crs == "" and raster.transform == (10, 2, 0, 20, 0, -2)
    # The reading leaves the program's GDAL with its drivers.
    assert gdal.GetDriverByName("MEM") is not None and gdal.GetDriverByName("netCDF") is not None


def read_obj(path):
    """The OBJ's vertex positions (map coordinates) and its faces as
    triples of positions, each starting at its smallest."""
    positions, faces = [], set()
    for line in path.read_text().splitlines():
        if line.startswith("v "):
            positions.append(tuple(float(x) for x in line.split()[1:4]))
        elif line.startswith("f "):
            t = tuple(positions[int(x) - 1] for x in line.split()[1:4])
            k = t.index(min(t))
            faces.add(t[k:] + t[:k])
    return set(positions), faces


def mesh_sets(mesh):
    positions = [tuple(v) for v in mesh.vertices.tolist()]
    faces = set()
    for a, b, c in mesh.triangles.tolist():
        t = (positions[a], positions[b], positions[c])
        k = t.index(min(t))
        faces.add(t[k:] + t[:k])
    return set(positions), faces


# raster, threads, point limit, tool options beyond those, mesh_raster's.
TOOL_RUNS = [
    ("utm", 1, None, [], {}),
    ("holes", 4, None, [], {}),
    ("degrees", 4, None, [], {}),  # reprojected to UTM zone 11
    ("degrees", 1, None, ["--to-crs", "none"], {"to_crs": "none"}),
    ("utm", 4, 900, [], {}),
]


@pytest.mark.parametrize("raster, threads, points, tool_options, options", TOOL_RUNS)
def test_the_tool_s_vertices_and_triangles(tool, rasters, tmp_path, raster, threads, points, tool_options, options):
    obj = tmp_path / "tool.obj"
    limit = ["--points", str(points)] if points else []
    run = subprocess.run(
        [str(tool), str(rasters[raster]), "-o", str(obj), "--tolerance", "1.5", "--threads", str(threads),
         "--tile-size", "64"] + limit + tool_options,
        check=True, timeout=120, capture_output=True, text=True,
    )
    with pytest.warns(UserWarning, match="degrees") if options.get("to_crs") == "none" else nullcontext():
        mesh = optiland.mesh_raster(rasters[raster], tolerance=1.5, threads=threads, tile_size=64, max_points=points,
                                    **options)
    vertices, faces = read_obj(obj)
    assert len(faces) > 500
    assert mesh_sets(mesh) == (vertices, faces)
    # The summary's points and triangles are the refinement's.
    assert f" {mesh.points} points, " in run.stderr
    if points:
        assert mesh.points == points and not mesh.tolerance_met
    if raster == "degrees" and not options:
        assert osr.SpatialReference(wkt=mesh.crs).GetUTMZone() == 11 and mesh.vertices[:, 0].min() > 400000


class nullcontext:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


# A raster of 6145 x 6145 cells, and an address space that its heights held
# whole cannot fit in (about 470 MB) but its reading by windows can (the
# tool's test of the same, tests/cli/large_raster_test.cpp): on one thread
# it is refused up front, on several it is read by windows and gives the
# mesh of a run without the limit.
WINDOWED_RUN = textwrap.dedent("""
    import resource, sys
    import optiland
    size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
    limit = size + (360 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        optiland.mesh_raster(sys.argv[1], tolerance=5.0, threads=1)
    except MemoryError as e:
        print("refused:", e)
    optiland.mesh_raster(sys.argv[1], tolerance=5.0, threads=4).write(sys.argv[2])
""")


def test_a_raster_larger_than_the_memory_is_read_by_windows(tmp_path):
    n = 6145
    r, c = np.mgrid[0:n, 0:n].astype(np.float32)
    z = np.round(300 + 200 * np.sin(c / 500) * np.cos(r / 700)).astype(np.float32)
    del r, c
    large = tmp_path / "large.tif"
    dataset = gdal.GetDriverByName("GTiff").Create(str(large), n, n, 1, gdal.GDT_Float32,
                                                   ["COMPRESS=DEFLATE", "TILED=YES"])
    dataset.SetGeoTransform((500000.0, 10.0, 0.0, 4100000.0, 0.0, -10.0))
    dataset.GetRasterBand(1).WriteArray(z)
    dataset = None
    del z
    optiland.mesh_raster(large, tolerance=5.0, threads=4).write(tmp_path / "whole.obj")
    run = subprocess.run([sys.executable, "-c", WINDOWED_RUN, str(large), str(tmp_path / "windows.obj")],
                         capture_output=True, text=True, timeout=300, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert "refused: input '" + str(large) + "': not enough memory for a 6145 x 6145 grid" in run.stdout
    assert (tmp_path / "windows.obj").read_bytes() == (tmp_path / "whole.obj").read_bytes()


def test_bad_inputs(rasters, tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("not a raster\n")
    nodata = write_tif(tmp_path / "nodata.tif", np.full((20, 30), -1.0, np.float32), (0, 1, 0, 0, 0, -1), 32611,
                       nodata=-1.0)
    cases = [
        (lambda: optiland.read_raster(tmp_path / "missing.tif"), FileNotFoundError, "does not exist"),
        (lambda: optiland.mesh_raster(tmp_path / "missing.tif"), FileNotFoundError, "does not exist"),
        (lambda: optiland.read_raster("/vsimem/missing.tif"), ValueError, "not a height field"),
        (lambda: optiland.read_raster(text), ValueError, "not a height field"),
        (lambda: optiland.read_raster(tmp_path), ValueError, "'" + str(tmp_path) + "'"),
        (lambda: optiland.read_raster(rasters["utm"], band=2), ValueError, "has 1 band, no band 2"),
        (lambda: optiland.mesh_raster(rasters["utm"], band=0), ValueError, "band=0"),
        (lambda: optiland.mesh_raster(nodata), ValueError, "no valid height"),
        (lambda: optiland.read_raster(nodata), ValueError, "no valid height"),
        (lambda: optiland.mesh_raster(rasters["utm"], tolerance=-1), ValueError, "tolerance"),
        (lambda: optiland.mesh_raster(rasters["utm"], max_points=3), ValueError, "max_points=3"),
        (lambda: optiland.mesh_raster(rasters["utm"], to_crs="EPSG:999999"), ValueError, "to_crs="),
        (lambda: optiland.mesh_raster(rasters["pgm"], to_crs="EPSG:32611"), ValueError, "a PGM"),
        (lambda: optiland.mesh_raster(rasters["utm"], driver="NoSuchDriver"), ValueError, "driver="),
    ]
    for call, error, words in cases:
        with pytest.raises(error, match=None) as caught:
            call()
        assert words in str(caught.value), (words, str(caught.value))


def test_the_walk_through_writes_a_glb_and_a_preview(rasters, tmp_path):
    import runpy

    from conftest import ROOT

    example = runpy.run_path(str(ROOT / "docs" / "python_raster_example.py"))
    raster, mesh = example["main"](str(rasters["utm"]), str(tmp_path / "dem.glb"), str(tmp_path / "dem.html"))
    assert raster.heights.shape == (157, 181) and mesh.tolerance_met and mesh.points > 100
    assert (tmp_path / "dem.glb").read_bytes()[:4] == b"glTF" and (tmp_path / "dem.prj").read_text().startswith("PROJCS")
    assert b"three" in (tmp_path / "dem.html").read_bytes()


def test_calls_on_several_threads_give_the_meshes_of_calls_one_after_another(rasters):
    from concurrent.futures import ThreadPoolExecutor

    jobs = [("holes", 2), ("utm", 1), ("degrees", 3), ("holes", 1)] * 2
    alone = [optiland.mesh_raster(rasters[name], tolerance=1.5, threads=t, tile_size=64) for name, t in jobs]
    with ThreadPoolExecutor(len(jobs)) as pool:
        together = list(pool.map(lambda job: optiland.mesh_raster(rasters[job[0]], tolerance=1.5, threads=job[1],
                                                                  tile_size=64), jobs))
    for a, b in zip(alone, together):
        np.testing.assert_array_equal(a.vertices, b.vertices)
        np.testing.assert_array_equal(a.triangles, b.triangles)
    assert gdal.GetDriverByName("MEM") is not None
