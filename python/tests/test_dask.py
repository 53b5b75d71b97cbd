"""optiland.dask on a real cluster: a `dask scheduler` process and three
`dask worker` processes over TCP on 127.0.0.1, rasters from a file and over
HTTP from Debian's nginx (a COG, read by ranges). Pyramids are compared
byte for byte with one run of the tool; the faults are a worker killed in
the middle of its shard, the client stopped and the run started again, the
web server away for a few seconds, and rasters that cannot be read."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import optiland
from conftest import hills
from rasters import make_rasters

pytest.importorskip("distributed")
gdal = pytest.importorskip("osgeo.gdal")
if not hasattr(optiland._core, "_tiles_build") or not optiland._core._has_rasters:
    pytest.skip("this build of optiland has no rasters or tiles", allow_module_level=True)

import optiland.dask  # noqa: E402
import optiland.tiles  # noqa: E402
from servers import Cluster, Nginx, served_folder  # noqa: E402

ZOOM = (0, 13)
# Seconds that a call on the cluster may take before the test fails.
BOUND = 120

# Debian's distributed 2022.12 on its tornado: a warning of every client.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


def write_cog(path, size, cell, seed):
    """A COG of `size` x `size` cells of `cell` degrees (blocks of 256,
    deflate) over the Alps, with hills and noise."""
    from osgeo import osr

    z = (hills(size, size, noise=3.0, seed=seed) * 5).astype(np.float32)
    mem = gdal.GetDriverByName("MEM").Create("", size, size, 1, gdal.GDT_Float32)
    mem.SetGeoTransform((7.0, cell, 0.0, 46.5, 0.0, -cell))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    mem.SetProjection(srs.ExportToWkt())
    mem.GetRasterBand(1).WriteArray(z)
    gdal.GetDriverByName("COG").CreateCopy(str(path), mem, options=["COMPRESS=DEFLATE", "BLOCKSIZE=256"])
    os.chmod(path, 0o644)
    return path


@pytest.fixture(scope="module")
def served():
    """The folder nginx serves: small.tif (1025 cells a side, 0.0005
    degrees: 1136 tiles to zoom 13) and large.tif (2049, 0.00025: to zoom
    14), COGs."""
    folder = served_folder()
    write_cog(folder / "small.tif", 1025, 0.0005, 1)
    write_cog(folder / "large.tif", 2049, 0.00025, 2)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def nginx(served):
    server = Nginx(served).start()
    yield server
    server.close()


@pytest.fixture(scope="module")
def cluster():
    # Small caches of GDAL's blocks and of /vsicurl/'s chunks, so that a
    # worker reads the rasters from the server all through a run, not once.
    cluster = Cluster(workers=3, threads=1, env={"GDAL_CACHEMAX": "4", "CPL_VSIL_CURL_CACHE_SIZE": "1048576"})
    yield cluster
    cluster.close()


@pytest.fixture
def client(cluster):
    """A client of the cluster with its three workers (one is started for
    each that an earlier test killed)."""
    alive = [w for w in cluster.workers if w.poll() is None]
    cluster.workers = alive + [cluster.add_worker() for _ in range(3 - len(alive))]
    client = cluster.client(workers=3)
    deadline = time.monotonic() + 30
    while len(client.scheduler_info()["workers"]) != 3 and time.monotonic() < deadline:
        time.sleep(0.1)
    yield client
    client.close()


REFERENCES = {}


def reference(tool, raster, zoom, tmp_root):
    """One `optiland tiles` run's folder (made once a raster and zooms)."""
    key = (str(raster), zoom)
    if key not in REFERENCES:
        # layer.json names the layer after its folder: "out", as the tests'.
        out = tmp_root / f"reference-{pathlib.Path(raster).stem}-{zoom[0]}-{zoom[1]}" / "out"
        subprocess.run([str(tool), "tiles", str(raster), str(out), "--zoom", f"{zoom[0]}-{zoom[1]}", "--threads", "4",
                        "-q"], check=True, timeout=120)
        REFERENCES[key] = files_of(out)
    return REFERENCES[key]


def files_of(folder):
    """relative path -> bytes of a pyramid's files: the tiles, layer.json and
    the folder's record; the shard lists and the lock are a run's own."""
    out = {}
    for path in pathlib.Path(folder).rglob("*"):
        name = path.name
        if path.is_file() and not name.startswith(".shard-") and name != ".optiland-lock":
            out[str(path.relative_to(folder))] = path.read_bytes()
    return out


def check_whole(folder, expected):
    """The folder holds the reference's files, byte for byte, no temporary,
    and layer.json was written after every tile and list."""
    folder = pathlib.Path(folder)
    left = [p.name for p in folder.rglob("*") if p.name.endswith(".tmp")]
    assert not left, f"temporaries left: {left[:5]}"
    got = files_of(folder)
    assert sorted(got) == sorted(expected)
    differ = [name for name in expected if got[name] != expected[name]]
    assert not differ, f"{len(differ)} files differ, e.g. {differ[:5]}"
    layer = (folder / "layer.json").stat().st_mtime_ns
    others = [p for p in folder.rglob("*") if p.is_file() and p.name not in ("layer.json", ".optiland-lock")]
    assert max(p.stat().st_mtime_ns for p in others) <= layer


@pytest.fixture(scope="module")
def tmp_root(tmp_path_factory):
    return tmp_path_factory.mktemp("dask")


# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("over_http, workers, tasks", [(False, 1, 2), (False, 3, 7), (False, 3, None), (True, 3, 5)])
def test_a_pyramid_has_the_bytes_of_one_run(tool, served, nginx, client, tmp_path, tmp_root, over_http, workers,
                                           tasks):
    raster = served / "small.tif"
    expected = reference(tool, raster, ZOOM, tmp_root)
    source = f"/vsicurl/{nginx.url}/small.tif" if over_http else str(raster)
    pool = sorted(client.scheduler_info()["workers"])[:workers]
    figures = optiland.dask.build_pyramid(source, tmp_path / "out", zoom=ZOOM, client=client, timeout=BOUND, tasks=tasks,
                                          workers=pool)
    check_whole(tmp_path / "out", expected)
    n = figures["tasks"]
    assert n == (tasks or 2 * workers)
    assert figures["tiles_written"] == sum(1 for name in expected if name.endswith(".terrain"))
    assert figures["layer"]["tiles"] == figures["tiles_written"] and figures["tasks_kept"] == 0
    assert len({s["worker_pid"] for s in figures["shards"]}) <= workers
    assert sorted(p.name for p in (tmp_path / "out").glob(".shard-*")) == sorted(
        f".shard-{k}-of-{n}" for k in range(1, n + 1))


def test_a_cog_is_read_by_ranges(served, nginx, tmp_path):
    """A window of the COG (a VRT of 256 x 256 of its 2049 x 2049 cells)
    meshed over HTTP: every read a range request answered 206, far fewer
    bytes than the file's. A pyramid's build reads the band whole (its
    height range), once, by ranges as well."""
    url = f"/vsicurl/{nginx.url}/large.tif"
    window = tmp_path / "window.vrt"
    gdal.Translate(str(window), url, format="VRT", srcWin=[900, 900, 256, 256])
    size = (served / "large.tif").stat().st_size

    def reads(since):
        return [r for r in nginx.requests()[since:] if r[0] == "GET" and r[1] == "/large.tif"]

    before = len(nginx.requests())
    gdal.VSICurlClearCache()
    mesh = optiland.mesh_raster(window, tolerance=2.0, threads=1)
    assert mesh.triangles.shape[0] > 0
    got = reads(before)
    assert got and all(status == 206 and span.startswith("bytes=") for _, _, status, _, span in got)
    assert sum(r[3] for r in got) < size / 8, (sum(r[3] for r in got), size)

    before = len(nginx.requests())
    gdal.VSICurlClearCache()
    optiland.tiles.build(url, tmp_path / "out", zoom=(14, 14), shard=(1, 512), threads=2)
    got = reads(before)
    assert got and all(status == 206 for _, _, status, _, _ in got)
    assert sum(r[3] for r in got) < size


def test_mesh_many_writes_each_raster_and_a_row_for_each_failure(tool, served, nginx, client, tmp_path):
    rasters = make_rasters(tmp_path)
    shutil.copy(rasters["holes"], served / "holes.tif")
    os.chmod(served / "holes.tif", 0o644)
    broken = tmp_path / "broken.tif"
    broken.write_bytes(b"II*\0 not a tiff")
    inputs = [str(rasters["utm"]), f"/vsicurl/{nginx.url}/holes.tif", str(tmp_path / "missing.tif"), str(broken),
              f"/vsicurl/{nginx.url}/absent.tif", str(rasters["degrees"])]
    table = optiland.dask.mesh_many(inputs, tmp_path / "meshes", tolerance=2.0, client=client, timeout=BOUND, normals=True)
    rows = table.to_dict("records") if hasattr(table, "to_dict") else table
    assert [r["raster"] for r in rows] == inputs
    failed = {r["raster"]: r["error"] for r in rows if r["error"]}
    assert sorted(failed) == sorted(inputs[2:5])
    for raster, message in failed.items():
        assert pathlib.PurePath(raster).name in message
    for row, local in [(rows[0], rasters["utm"]), (rows[1], rasters["holes"]), (rows[5], rasters["degrees"])]:
        theirs = tmp_path / "tool" / (local.stem + ".glb")
        theirs.parent.mkdir(exist_ok=True)
        subprocess.run([str(tool), str(local), "-o", str(theirs), "--tolerance", "2", "--threads", "1", "--normals",
                        "-q"], check=True, timeout=60)
        ours = pathlib.Path(row["output"])
        assert ours == tmp_path / "meshes" / (local.stem + ".glb")
        assert ours.read_bytes() == theirs.read_bytes()
        assert row["bytes"] == ours.stat().st_size and row["triangles"] > 0
    assert not (tmp_path / "meshes" / "missing.glb").exists()


def test_mesh_many_refuses_two_rasters_of_one_name(client, tmp_path):
    with pytest.raises(ValueError, match="both be written as 'dem.glb'"):
        optiland.dask.mesh_many(["a/dem.tif", "/vsicurl/http://127.0.0.1:1/dem.tif?x=1"], tmp_path, client=client, timeout=BOUND)


def test_a_raster_that_cannot_be_read_fails_the_pyramid_by_name(client, tmp_path):
    missing = str(tmp_path / "nowhere.tif")
    with pytest.raises(RuntimeError, match="nowhere.tif: 3 of 3 shards failed") as caught:
        optiland.dask.build_pyramid(missing, tmp_path / "out", zoom=ZOOM, client=client, timeout=BOUND, tasks=3)
    assert "shard 1/3" in str(caught.value)
    assert not (tmp_path / "out" / "layer.json").exists()


# --- faults ------------------------------------------------------------------------------------------------------


def executing(client):
    """worker address -> the keys it is running now."""
    return client.run(lambda dask_worker: [k for k, t in dask_worker.state.tasks.items() if t.state == "executing"])


def test_a_worker_killed_in_its_task(tool, served, cluster, client, tmp_path, tmp_root):
    raster = served / "large.tif"
    expected = reference(tool, raster, (0, 14), tmp_root)
    out = tmp_path / "out"
    pids = client.run(os.getpid)
    outcome = {}
    run = threading.Thread(target=lambda: outcome.update(
        figures=optiland.dask.build_pyramid(raster, out, zoom=(0, 14), client=client, timeout=BOUND, tasks=6)))
    run.start()
    victim, shard = None, None
    deadline = time.monotonic() + 60
    while victim is None and time.monotonic() < deadline:
        for address, keys in executing(client).items():
            for key in keys:
                k = key.split("-")[2]
                if key.startswith("optiland-shard-") and not (out / f".shard-{k}-of-6").exists():
                    victim, shard = address, k
        time.sleep(0.3 if victim is None else 0)
    assert victim is not None, "no shard was seen running"
    os.kill(pids[victim], signal.SIGKILL)
    run.join(120)
    assert not run.is_alive()
    figures = outcome["figures"]
    check_whole(out, expected)
    redone = figures["shards"][int(shard) - 1]
    assert redone["worker_pid"] != pids[victim] and not redone["kept"]


CLIENT_SCRIPT = """
import sys
import optiland.dask
from distributed import Client
client = Client(sys.argv[1], timeout=30)
optiland.dask.build_pyramid(sys.argv[2], sys.argv[3], zoom=(0, 14), client=client, timeout=120, tasks=int(sys.argv[4]))
print("finished")
"""


def start_client(cluster, raster, out, tasks, folder):
    """A client in a process of its own running build_pyramid."""
    script = folder / "client.py"
    script.write_text(CLIENT_SCRIPT)
    return subprocess.Popen([sys.executable, str(script), cluster.address, str(raster), str(out), str(tasks)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def test_the_client_stopped_and_the_run_started_again(tool, served, cluster, client, tmp_path, tmp_root):
    raster = served / "large.tif"
    expected = reference(tool, raster, (0, 14), tmp_root)
    out = tmp_path / "out"
    other = start_client(cluster, raster, out, 9, tmp_path)
    deadline = time.monotonic() + 60
    while len(list(out.glob(".shard-*"))) < 3 and time.monotonic() < deadline and other.poll() is None:
        time.sleep(0.05)
    assert other.poll() is None, other.communicate()[0].decode(errors="replace")
    other.kill()
    output = other.communicate(timeout=30)[0].decode(errors="replace")
    assert "finished" not in output, "the run ended before it could be stopped"
    assert not (out / "layer.json").exists()

    finished = {}
    for path in out.glob(".shard-*"):
        for line in path.read_text().splitlines():
            if line.startswith("tile "):
                _, z, x, y = line.split()
                tile = out / z / x / f"{y}.terrain"
                finished[tile] = (tile.stat().st_ino, tile.stat().st_mtime_ns)
    lists = len(list(out.glob(".shard-*")))
    assert 3 <= lists < 9 and finished

    figures = optiland.dask.build_pyramid(raster, out, zoom=(0, 14), client=client, timeout=BOUND)
    assert figures["tasks"] == 9 and figures["tasks_kept"] >= lists
    assert {t: (t.stat().st_ino, t.stat().st_mtime_ns) for t in finished} == finished
    assert figures["tiles_written"] < sum(1 for name in expected if name.endswith(".terrain"))
    check_whole(out, expected)


def test_the_shards_of_a_stopped_client_end_soon(served, cluster, client, tmp_path):
    """Three shards of about 4 s each: the client is killed once they have
    started, and its tasks stop at their next progress call, long before
    their end, writing no more tiles and no list."""
    out = tmp_path / "out"
    other = start_client(cluster, served / "large.tif", out, 3, tmp_path)
    deadline = time.monotonic() + 30
    while sum(len(keys) for keys in executing(client).values()) < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    assert other.poll() is None, other.communicate()[0].decode(errors="replace")
    other.kill()
    other.communicate(timeout=30)
    # A cancelled task's thread runs on until the task returns: whether it
    # stopped shows in the tiles it writes.
    time.sleep(1.0)
    written = len(list(out.rglob("*.terrain")))
    time.sleep(2.0)
    assert len(list(out.rglob("*.terrain"))) == written, "the tasks of the stopped client ran on"
    assert not list(out.glob(".shard-*")) and not (out / "layer.json").exists()


def test_a_run_that_takes_too_long_times_out_and_stops(served, client, tmp_path):
    out = tmp_path / "out"
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="large.tif: the shards did not finish within 0.5 s"):
        optiland.dask.build_pyramid(served / "large.tif", out, zoom=(0, 14), client=client, tasks=3, timeout=0.5)
    assert time.monotonic() - start < 5
    time.sleep(1.0)
    written = len(list(out.rglob("*.terrain")))
    time.sleep(1.0)
    assert len(list(out.rglob("*.terrain"))) == written and not (out / "layer.json").exists()


def test_the_web_server_stopped_for_a_few_seconds(tool, served, nginx, client, tmp_path, tmp_root):
    raster = served / "large.tif"
    expected = reference(tool, raster, (0, 14), tmp_root)
    out = tmp_path / "out"
    url = f"/vsicurl/{nginx.url}/large.tif"
    outcome = {}

    def build():
        try:
            outcome["figures"] = optiland.dask.build_pyramid(url, out, zoom=(0, 14), client=client, timeout=BOUND, tasks=6,
                                                             retry_delay=1.0)
        except Exception as error:
            outcome["error"] = error

    run = threading.Thread(target=build)
    run.start()
    deadline = time.monotonic() + 60
    while not list(out.glob("*/*/*.terrain")) and time.monotonic() < deadline:
        time.sleep(0.02)
    before = len(nginx.requests())
    nginx.stop()
    time.sleep(3)
    nginx.start(nginx.port)
    run.join(120)
    assert not run.is_alive()
    # The outage was during the reads: requests came after it.
    assert len(nginx.requests()) > before
    if "error" in outcome:
        message = str(outcome["error"])
        assert "large.tif" in message and "offset" in message, message
        assert not (out / "layer.json").exists()
    else:
        check_whole(out, expected)
        failed = [m for s in outcome["figures"]["shards"] for m in s["failed_attempts"]]
        print(failed)
        assert failed, "no read failed while the server was away"
        assert all("large.tif" in m for m in failed)


def test_a_server_gone_for_good_fails_the_run_by_name(served, client, tmp_path):
    folder = served_folder()
    shutil.copy(served / "small.tif", folder / "gone.tif")
    os.chmod(folder / "gone.tif", 0o644)
    server = Nginx(folder).start()
    try:
        url = f"/vsicurl/{server.url}/gone.tif"
        server.stop()
        with pytest.raises(RuntimeError) as caught:
            optiland.dask.build_pyramid(url, tmp_path / "out", zoom=ZOOM, client=client, timeout=BOUND, tasks=2, retries=1,
                                        retry_delay=0.1)
        message = str(caught.value)
        assert message.startswith(url + ": 2 of 2 shards failed"), message
        assert "shard 1/2 (tried 2 times)" in message and "shard 2/2 (tried 2 times)" in message, message
        assert not (tmp_path / "out" / "layer.json").exists()
    finally:
        server.close()
        shutil.rmtree(folder, ignore_errors=True)
