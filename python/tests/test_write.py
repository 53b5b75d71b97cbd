"""Mesh.write against the command-line tool: a raster meshed by
mesh_raster and written gives the bytes of the tool's file for the same
raster and options, for each kind the tool writes and their options."""

import subprocess

import numpy as np

import pytest

import optiland
from rasters import make_rasters

pytest.importorskip("osgeo.gdal")


@pytest.fixture(scope="module")
def rasters(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rasters")
    paths = make_rasters(folder)
    from osgeo import gdal
    import numpy as np

    drape = folder / "drape.png"
    image = gdal.GetDriverByName("MEM").Create("", 16, 12, 3, gdal.GDT_Byte)
    for b in range(3):
        image.GetRasterBand(b + 1).WriteArray((np.arange(16 * 12).reshape(12, 16) * (b + 3) % 256).astype(np.uint8))
    gdal.GetDriverByName("PNG").CreateCopy(str(drape), image)
    paths["drape.png"] = drape
    return paths


# raster, threads, output extension, tool options, Mesh.write options. The
# threads decide whether the tool writes an STL surface and an OBJ while
# the tiles finish (4) or after the refinement (1).
CASES = [
    ("utm", 1, "obj", [], {}),
    ("utm", 4, "obj", [], {}),
    ("utm", 4, "obj", ["--normals"], {"normals": True}),
    ("utm", 1, "obj", ["--up", "y", "--z-scale", "2", "--origin", "auto"], {"up": "y", "z_scale": 2.0, "origin": "auto"}),
    ("utm", 4, "glb", [], {}),
    ("utm", 1, "glb", ["--normals", "--uv", "--compress"], {"normals": True, "uv": True, "compress": True}),
    ("utm", 4, "glb", ["--drape", "{drape.png}", "--origin", "500000,4000000"],
     {"drape": "{drape.png}", "origin": (500000, 4000000)}),
    ("utm", 4, "gltf", ["--normals", "--compress"], {"normals": True, "compress": True}),
    ("utm", 4, "ply", ["--normals"], {"normals": True}),
    ("utm", 4, "stl", [], {}),
    ("utm", 1, "stl", [], {}),
    ("utm", 4, "stl", ["--base", "50", "--z-scale", "1.5"], {"base": 50.0, "z_scale": 1.5}),
    ("utm", 4, "html", [], {}),
    ("holes", 4, "obj", [], {}),
    ("holes", 4, "stl", [], {}),
    ("holes", 1, "ply", [], {}),
    ("holes", 4, "stl", ["--base", "20"], {"base": 20.0}),
    ("degrees", 4, "ply", [], {}),
    ("degrees", 1, "glb", ["--compress"], {"compress": True}),
    ("pgm", 4, "stl", [], {}),
    ("pgm", 1, "glb", ["--uv"], {"uv": True}),
    ("pgm", 4, "html", [], {}),
]


def filled(value, rasters):
    if isinstance(value, str) and value.startswith("{"):
        return str(rasters[value.strip("{}")])
    return value


@pytest.mark.parametrize("raster, threads, kind, tool_options, options", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}-{'-'.join(o.lstrip('-') for o in c[3]) or 'plain'}"
                              for c in CASES])
def test_the_tool_s_bytes(tool, rasters, tmp_path, raster, threads, kind, tool_options, options):
    tolerance, tile_size = 2.0, 64
    theirs = tmp_path / "tool" / f"mesh.{kind}"
    ours = tmp_path / "ours" / f"mesh.{kind}"
    theirs.parent.mkdir()
    ours.parent.mkdir()
    subprocess.run(
        [str(tool), str(rasters[raster]), "-o", str(theirs), "--tolerance", str(tolerance), "--threads", str(threads),
         "--tile-size", str(tile_size), "-q"] + [filled(o, rasters) for o in tool_options],
        check=True, timeout=120,
    )
    mesh = optiland.mesh_raster(rasters[raster], tolerance=tolerance, threads=threads, tile_size=tile_size)
    mesh.write(ours, **{k: filled(v, rasters) for k, v in options.items()})
    # The mesh's files and what goes beside them (the CRS, a .gltf's buffer).
    names = sorted(p.name for p in theirs.parent.iterdir())
    assert sorted(p.name for p in ours.parent.iterdir()) == names
    assert len(names) >= 1 + (raster != "pgm" and kind != "html") + (kind == "gltf")
    for name in names:
        assert (ours.parent / name).read_bytes() == (theirs.parent / name).read_bytes(), name


@pytest.mark.parametrize("kind", ["obj", "ply", "stl", "glb"])
def test_a_mesh_of_a_grid_is_written_as_the_tool_writes_a_raster_without_geotransform(tool, tmp_path, kind):
    from osgeo import gdal
    from conftest import hills

    heights = hills(61, 83, noise=3.0).astype("float32")
    raster = tmp_path / "grid.tif"
    dataset = gdal.GetDriverByName("GTiff").Create(str(raster), 83, 61, 1, gdal.GDT_Float32)
    dataset.GetRasterBand(1).WriteArray(heights)
    dataset = None
    theirs, ours = tmp_path / f"tool.{kind}", tmp_path / f"ours.{kind}"
    subprocess.run([str(tool), str(raster), "-o", str(theirs), "--tolerance", "1", "--threads", "1", "-q"],
                   check=True, timeout=60)
    optiland.mesh(heights, tolerance=1.0, threads=1).write(ours)
    assert ours.read_bytes() == theirs.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["grid.tif", theirs.name, ours.name])


def test_bad_write_options_leave_no_file(rasters, tmp_path):
    mesh = optiland.mesh_raster(rasters["utm"], tolerance=5.0, threads=1)
    grid = optiland.mesh(np.zeros((4, 4), np.float32), threads=1)
    cases = [
        (lambda: mesh.write(tmp_path / "mesh.xyz"), ValueError, "no extension of a kind"),
        (lambda: mesh.write(tmp_path / "mesh", format="dxf"), ValueError, "format='dxf'"),
        (lambda: mesh.write(tmp_path / "mesh.glb", base=10.0), ValueError, "base applies to stl"),
        (lambda: mesh.write(tmp_path / "mesh.ply", compress=True), ValueError, "compress applies to glb and gltf"),
        (lambda: mesh.write(tmp_path / "mesh.stl", normals=True), ValueError, "normals applies to"),
        (lambda: mesh.write(tmp_path / "mesh.html", origin="auto"), ValueError, "origin applies to"),
        (lambda: mesh.write(tmp_path / "mesh.obj", origin=(1.0,)), ValueError, "origin:"),
        (lambda: mesh.write(tmp_path / "mesh.stl", z_scale=0.0), ValueError, "z_scale"),
        (lambda: mesh.write(tmp_path / "mesh.glb", drape=tmp_path / "none.png"), ValueError, "none.png"),
        (lambda: grid.write(tmp_path / "grid.obj", origin="auto"), ValueError, "grid ones"),
        (lambda: mesh.write(tmp_path / "no" / "such" / "mesh.glb"), OSError, "mesh.glb"),
    ]
    for call, error, words in cases:
        with pytest.raises(error) as caught:
            call()
        assert words in str(caught.value), (words, str(caught.value))
    assert list(tmp_path.iterdir()) == []


def test_no_file_of_the_raster_is_replaced(tmp_path):
    from osgeo import gdal, osr
    from rasters import terrain

    # An ASCII grid with its CRS in grid.prj: grid.obj's CRS file would be it.
    source = gdal.GetDriverByName("MEM").Create("", 40, 30, 1, gdal.GDT_Float32)
    source.SetGeoTransform((500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32611)
    source.SetProjection(srs.ExportToWkt())
    source.GetRasterBand(1).WriteArray(terrain(30, 40))
    gdal.GetDriverByName("AAIGrid").CreateCopy(str(tmp_path / "grid.asc"), source)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert "grid.prj" in before
    mesh = optiland.mesh_raster(tmp_path / "grid.asc", tolerance=2.0, threads=1)
    for target in ["grid.obj", "grid.glb", "grid.prj"]:
        with pytest.raises(ValueError, match="grid.prj"):
            mesh.write(tmp_path / target, format="ply")
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    mesh.write(tmp_path / "grid.html")  # the preview has no CRS file
    assert (tmp_path / "grid.html").is_file()
