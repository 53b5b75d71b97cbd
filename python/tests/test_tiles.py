"""optiland.tiles: pyramids with the tool's bytes (whole, and in shards then
merged), failures raised by kind, and one tile encoded and decoded."""

import os
import signal
import subprocess
import threading

import numpy as np
import pytest

import optiland
import optiland.tiles as tiles
from conftest import hills

pytest.importorskip("osgeo.gdal")
from rasters import terrain, write_tif  # noqa: E402

if not hasattr(optiland._core, "_tiles_build"):
    pytest.skip("this build of optiland has no terrain tiles", allow_module_level=True)


@pytest.fixture(scope="module")
def raster(tmp_path_factory):
    """120 x 150 cells of 0.002 degrees in the Alps: zooms 0 to 11, some 150 tiles."""
    folder = tmp_path_factory.mktemp("raster")
    return write_tif(folder / "alps.tif", terrain(120, 150), (7.0, 0.002, 0.0, 46.0, 0.0, -0.002), 4326)


def folder_bytes(folder):
    """Relative path -> bytes of every file but the lock (empty, held while a run writes)."""
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if name != ".optiland-lock":
                out[os.path.relpath(path, folder)] = open(path, "rb").read()
    return out


def run_tool(tool, *args):
    subprocess.run([str(tool), "tiles", *map(str, args), "-q"], check=True, timeout=120)


# Both pyramids go into folders of the same name: layer.json names the layer
# after its folder.
@pytest.mark.parametrize("kwargs, flags", [
    ({}, []),
    (dict(zoom=(2, 9), normals=True, tolerance=20000.0, outside_height=-30.0, threads=1),
     ["--zoom", "2-9", "--normals", "--tolerance-at-zoom0", "20000", "--outside-height", "-30", "--threads", "1"]),
])
def test_a_build_writes_the_tools_folder(tool, raster, tmp_path, capfd, kwargs, flags):
    ours, theirs = tmp_path / "py" / "out", tmp_path / "tool" / "out"
    calls = []
    r = tiles.build(raster, ours, progress=lambda done, total: calls.append((done, total)), **kwargs)
    assert capfd.readouterr() == ("", "")  # nothing printed
    run_tool(tool, raster, theirs, *flags)
    mine = folder_bytes(ours)
    assert mine == folder_bytes(theirs)
    terrain_files = [p for p in mine if p.endswith(".terrain")]
    assert r.tiles_written == len(terrain_files) > 20
    assert r.layer == tiles.Layer(os.path.join(str(ours), "layer.json"), r.tiles_written, r.zooms)
    assert r.zooms == ((2, 9) if kwargs else (0, 11)) and r.shard_list is None
    assert r.share == r.candidates >= r.tiles_written and r.triangles > 0 and r.gzip_bytes < r.plain_bytes
    assert r.notes and r.notes[0].startswith("up to ")
    assert calls and calls[-1] == (r.share, r.share)
    assert all(a[0] <= b[0] for a, b in zip(calls, calls[1:]))


def test_two_shards_and_the_merge_write_the_tools_folder(tool, raster, tmp_path):
    ours, theirs, whole = tmp_path / "py" / "out", tmp_path / "tool" / "out", tmp_path / "whole" / "out"
    first = tiles.build(raster, ours, shard=(1, 2), threads=2)
    assert first.layer is None and first.shard_list == os.path.join(str(ours), ".shard-1-of-2")
    # The second shard's list is missing: no merge yet.
    with pytest.raises(ValueError, match="shard"):
        tiles.merge_layer(ours)
    second = tiles.build(raster, ours, shard=(2, 2), threads=2)
    assert first.candidates == second.candidates == first.share + second.share
    layer = tiles.merge_layer(ours)
    assert layer.tiles == first.tiles_written + second.tiles_written and layer.zooms == (0, 11)
    run_tool(tool, raster, theirs, "--shard", "1/2")
    run_tool(tool, raster, theirs, "--shard", "2/2")
    subprocess.run([str(tool), "tiles", "--merge-layer", str(theirs), "-q"], check=True, timeout=60)
    assert folder_bytes(ours) == folder_bytes(theirs)
    tiles.build(raster, whole)
    assert (whole / "layer.json").read_bytes() == (ours / "layer.json").read_bytes()


def test_builds_on_two_threads_at_once(raster, tmp_path):
    # The GIL is released: two builds run side by side, off the main thread
    # (no signal checks there), each calling its progress on its own thread.
    folders = [tmp_path / "a" / "out", tmp_path / "b" / "out"]
    seen, errors = {}, []

    def run(folder):
        try:
            tiles.build(raster, folder, threads=2,
                        progress=lambda done, total: seen.setdefault(str(folder), set()).add(threading.get_ident()))
        except Exception as e:
            errors.append(e)

    workers = [threading.Thread(target=run, args=(f,)) for f in folders]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    assert folder_bytes(folders[0]) == folder_bytes(folders[1])
    assert [seen[str(f)] == {w.ident} for f, w in zip(folders, workers)] == [True, True]


def not_a_raster(tmp_path):
    path = tmp_path / "notes.tif"
    path.write_text("not a raster\n")
    return path


def without_crs(tmp_path):
    return write_tif(tmp_path / "nocrs.tif", terrain(50, 50), (7.0, 0.002, 0.0, 46.0, 0.0, -0.002))


def a_file(tmp_path):
    path = tmp_path / "taken"
    path.write_text("")
    return path


# (what, arguments of build given the fixture's raster and a scratch
# folder, the exception, a piece of its message)
BAD_BUILDS = [
    ("missing raster", lambda r, t: (t / "none.tif", t / "o"), {}, FileNotFoundError, "none.tif"),
    ("not a raster", lambda r, t: (not_a_raster(t), t / "o"), {}, ValueError, "notes.tif"),
    ("no CRS", lambda r, t: (without_crs(t), t / "o"), {}, ValueError, "coordinate reference system"),
    ("zooms reversed", lambda r, t: (r, t / "o"), dict(zoom=(5, 2)), ValueError, "0 <= min <= max <= 24"),
    ("zoom past 24", lambda r, t: (r, t / "o"), dict(zoom=(0, 25)), ValueError, "0 <= min <= max <= 24"),
    ("too fine", lambda r, t: (r, t / "o"), dict(zoom=(0, 16)), ValueError, "oversample"),
    ("shard past n", lambda r, t: (r, t / "o"), dict(shard=(3, 2)), ValueError, "1 <= k <= n"),
    ("shard overwrite", lambda r, t: (r, t / "o"), dict(shard=(1, 2), overwrite=True), ValueError, "other shards"),
    ("no threads", lambda r, t: (r, t / "o"), dict(threads=0), ValueError, "threads=0"),
    ("negative tolerance", lambda r, t: (r, t / "o"), dict(tolerance=-1.0), ValueError, "tolerance"),
    ("outside height nan", lambda r, t: (r, t / "o"), dict(outside_height=float("nan")), ValueError, "outside"),
    ("folder is a file", lambda r, t: (r, a_file(t)), dict(zoom=(0, 3)), OSError, "taken"),
]


@pytest.mark.parametrize("what, paths, kwargs, error, message", BAD_BUILDS, ids=[b[0] for b in BAD_BUILDS])
def test_bad_builds_raise_by_kind(raster, tmp_path, capfd, what, paths, kwargs, error, message):
    with pytest.raises(error, match=message) as caught:
        tiles.build(*paths(raster, tmp_path), **kwargs)
    if error is OSError:
        assert not isinstance(caught.value, FileNotFoundError)
    assert capfd.readouterr() == ("", "")


def test_a_folder_of_other_options_is_refused_and_overwrite_rebuilds_it(raster, tmp_path):
    out = tmp_path / "out"
    tiles.build(raster, out, zoom=(0, 4))
    before = folder_bytes(out)
    with pytest.raises(OSError, match="normals|options"):
        tiles.build(raster, out, zoom=(0, 4), normals=True)
    assert folder_bytes(out) == before
    r = tiles.build(raster, out, zoom=(0, 4), normals=True, overwrite=True)
    assert tiles.decode((out / "0" / "1" / "0.terrain").read_bytes()).normals is not None
    assert r.tiles_written > 0


def test_merge_failures(tmp_path):
    with pytest.raises(FileNotFoundError):
        tiles.merge_layer(tmp_path / "none")
    (tmp_path / "empty").mkdir()
    with pytest.raises(ValueError, match="tiles"):
        tiles.merge_layer(tmp_path / "empty")


def test_the_progress_functions_exception_stops_the_build(raster, tmp_path):
    def progress(done, total):
        raise ZeroDivisionError("from progress")

    with pytest.raises(ZeroDivisionError, match="from progress"):
        tiles.build(raster, tmp_path / "out", progress=progress)
    assert not (tmp_path / "out" / "layer.json").exists()


def test_ctrl_c_cancels_the_build(raster, tmp_path):
    # A build of some 4,500 tiles on one thread (a few seconds), interrupted
    # as Ctrl-C interrupts it.
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            tiles.build(raster, tmp_path / "out", zoom=(0, 15), oversample=True, threads=1)
    finally:
        timer.cancel()
    assert not (tmp_path / "out" / "layer.json").exists()
    # The lock went with the build: the folder takes another run.
    assert tiles.build(raster, tmp_path / "out", zoom=(0, 3), overwrite=True).layer is not None


@pytest.fixture(scope="module")
def grid_mesh():
    """A 65 x 65 grid (the tool's tile size), rows from the north, with a
    west-to-east slope and hills."""
    heights = hills(65, 65) + np.arange(65)[None, :] * 0.5
    return optiland.mesh(heights, tolerance=0.75)


def grid_tile(mesh):
    """u, v -> height per vertex and the triangles as (u, v) corners turned
    counter-clockwise with v north, from the mapping encode documents."""
    c, r, h = mesh.vertices.T
    u = np.round(c * 32767 / 64).astype(int)
    v = np.round((64 - r) * 32767 / 64).astype(int)
    points = {(int(a), int(b)): z for a, b, z in zip(u, v, h)}
    faces = {rotated((int(u[a]), int(v[a])), (int(u[cc]), int(v[cc])), (int(u[b]), int(v[b])))
             for a, b, cc in mesh.triangles.tolist()}
    return points, faces


def rotated(*t):
    k = t.index(min(t))
    return t[k:] + t[:k]


def decoded_faces(t):
    return {rotated(*((int(t.u[i]), int(t.v[i])) for i in face)) for face in t.triangles.tolist()}


def test_encode_then_decode_gives_the_mesh_back(grid_mesh):
    bounds = (7.03125, 45.0, 8.4375, 46.40625)  # tile 7/133/96
    data = tiles.encode(grid_mesh, bounds)
    raw = tiles.encode(grid_mesh, bounds, gzip=False)
    assert data[:2] == b"\x1f\x8b" and raw[:2] != b"\x1f\x8b" and len(data) < len(raw)
    t = tiles.decode(data, bounds)
    assert tiles.decode(raw, gzip=False).triangles.tolist() == t.triangles.tolist()
    points, faces = grid_tile(grid_mesh)
    assert len(t.u) == len(points) and decoded_faces(t) == faces
    step = (t.header.max_height - t.header.min_height) / 32767
    assert t.header.min_height <= min(points.values()) and t.header.max_height >= max(points.values())
    for a, b, z in zip(t.u.tolist(), t.v.tolist(), t.heights.tolist()):
        assert abs(z - points[(a, b)]) <= step / 2 + 1e-9
    # Longitude and latitude across the square, the heights as decoded.
    assert np.allclose(t.vertices[:, 0], bounds[0] + (bounds[2] - bounds[0]) * t.u / 32767)
    assert np.allclose(t.vertices[:, 1], bounds[1] + (bounds[3] - bounds[1]) * t.v / 32767)
    # Each side's list: its vertices, west and east from south to north,
    # south and north from west to east.
    for edge, on_side, along in [(t.edges.west, t.u == 0, t.v), (t.edges.east, t.u == 32767, t.v),
                                 (t.edges.south, t.v == 0, t.u), (t.edges.north, t.v == 32767, t.u)]:
        assert sorted(edge.tolist()) == np.flatnonzero(on_side).tolist()
        assert np.all(np.diff(along[edge].astype(int)) > 0)
    assert t.normals is None and t.metadata is None and t.extensions == () and t.index_bits == 16


def test_encode_options_reach_the_tile(grid_mesh):
    bounds = (0.0, 0.0, 1.40625, 1.40625)
    t = tiles.decode(tiles.encode(grid_mesh, bounds, normals=True, height_step=0.25, metadata='{"a":1}'))
    points, _ = grid_tile(grid_mesh)
    expected = [np.floor(points[(a, b)] / 0.25 + 0.5) * 0.25 for a, b in zip(t.u.tolist(), t.v.tolist())]
    assert t.heights.tolist() == expected  # multiples of the step, exactly
    assert [e[0] for e in t.extensions] == [1, 4] and t.metadata == '{"a":1}'
    assert t.normals.shape == (len(t.u), 3) and np.allclose(np.linalg.norm(t.normals, axis=1), 1, atol=0.02)


def test_a_tools_tile_decodes(raster, tmp_path):
    tiles.build(raster, tmp_path / "out")
    # The zoom-11 tile under a point of the raster (7.15 E, 45.85 N).
    size = 180 / 2**11
    x, y = int((7.15 + 180) / size), int((45.85 + 90) / size)
    data = (tmp_path / "out" / "11" / str(x) / f"{y}.terrain").read_bytes()
    bounds = (-180 + x * size, -90 + y * size, -180 + (x + 1) * size, -90 + (y + 1) * size)
    t = tiles.decode(data, bounds)
    assert t.triangles.shape[0] >= 4 and t.header.sphere_radius > 0
    assert bounds[0] <= t.vertices[:, 0].min() < t.vertices[:, 0].max() <= bounds[2]
    # The raster's heights (about 50 to 230 m), refined to 38 m at zoom 11.
    assert 50 - 38 < t.heights.min() and 100 < t.heights.max() < 230 + 38


def mesh_on_map(mesh):
    return mesh.to_map((0.0, 1.0, 0.0, 0.0, 0.0, 1.0))


BAD_ENCODES = [
    ("map coordinates", mesh_on_map, (0, 0, 1, 1), {}, "map coordinates"),
    ("empty square", lambda m: m, (1, 0, 1, 1), {}, "square"),
    ("off the globe", lambda m: m, (0, 89, 1, 91), {}, "square"),
    ("step not a power of two", lambda m: m, (0, 0, 1, 1), dict(height_step=0.3), "power of two"),
    ("no step", lambda m: m, (0, 0, 1, 1), dict(height_step=0), "power of two"),
]


@pytest.mark.parametrize("what, mesh_of, bounds, kwargs, message", BAD_ENCODES, ids=[b[0] for b in BAD_ENCODES])
def test_bad_encodes(grid_mesh, what, mesh_of, bounds, kwargs, message):
    with pytest.raises(ValueError, match=message):
        tiles.encode(mesh_of(grid_mesh), bounds, **kwargs)


def test_bad_tiles_are_refused(grid_mesh):
    raw = tiles.encode(grid_mesh, (0, 0, 1, 1), gzip=False)
    gz = tiles.encode(grid_mesh, (0, 0, 1, 1))
    for data, kwargs, message in [
        (raw[:50], {}, "quantized-mesh tile"),                # cut inside the header
        (raw[:-3], {}, "quantized-mesh tile"),                # cut inside the north list
        (raw + b"\x00", {}, "quantized-mesh tile"),           # a byte after the edge lists
        (gz[:-4], {}, "gzip"),                                # the trailer cut short
        (raw, dict(gzip=True), "gzip"),                       # raw said to be gzip
        (gz, dict(max_plain_bytes=100), "gzip"),              # inflates past the limit
        (b"", {}, "quantized-mesh tile"),
    ]:
        with pytest.raises(ValueError, match=message):
            tiles.decode(data, **kwargs)
    with pytest.raises(TypeError):
        tiles.decode(np.zeros(10, dtype=np.float32))
    # The same bytes in a bytearray or an array decode alike.
    assert tiles.decode(np.frombuffer(raw, np.uint8)).u.tolist() == tiles.decode(bytearray(raw)).u.tolist()
