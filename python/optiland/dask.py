"""optiland on a Dask cluster: a terrain pyramid cut into tasks, and many
rasters meshed at once (docs/dask.md).

    >>> from distributed import Client
    >>> import optiland.dask
    >>> client = Client("tcp://scheduler:8786")
    >>> figures = optiland.dask.build_pyramid("/vsicurl/https://host/dem.tif", "/shared/tiles", zoom=(0, 12))
    >>> table = optiland.dask.mesh_many(["a.tif", "b.tif"], "/shared/meshes", tolerance=1.0)

Every worker must see the rasters (a shared file system, or URLs GDAL
reads: /vsicurl/, /vsis3/, /vsigs/ with GDAL's own configuration) and the
output folder (a shared file system). A pyramid's task is one shard of the
tool's fixed tile order (`optiland tiles --shard K/N`): its tiles have the
bytes a single run gives them, each written atomically, its list written
once all its tiles are; the layer is merged from the lists at the end, so a
run stopped anywhere is taken up again by the same call, the finished
shards kept.
"""

import math as _math
import os as _os
import time as _time
import uuid as _uuid

__all__ = ["build_pyramid", "mesh_many"]

# The tolerance at zoom 0 that the tiles take by default: a quarter of the
# equatorial distance between a zoom-0 tile's samples (docs/tiles.md).
_DEFAULT_TOLERANCE = _math.pi * 6378137.0 / (4 * 64)

# How long a shard waits for an earlier attempt at it that still holds its
# lock (a task of a client that was stopped, ending at its next progress
# call) before it gives up.
_LOCK_WAIT_SECONDS = 120.0


def _client(client):
    if client is not None:
        return client
    from distributed import get_client

    try:
        return get_client()
    except ValueError as error:
        raise ValueError("optiland.dask needs a Dask client: pass client=, or make one first "
                         "(distributed.Client(ADDRESS))") from error


def _apply_gdal_config(config):
    """GDAL's configuration options for this process, set as environment
    variables (which GDAL reads when no option of the name is set), so that
    the engine's own GDAL datasets, on its own threads, see them."""
    for name, value in (config or {}).items():
        _os.environ[str(name)] = str(value)


def _clear_http_cache():
    """Forgets what GDAL's /vsicurl/ remembers of files (sizes, missing
    files, blocks) before a task reads again after a failure."""
    try:
        from osgeo import gdal
    except ImportError:
        return
    gdal.VSICurlClearCache()


def _figures(result):
    """A build's figures as a plain dict, whatever the result's type."""
    import dataclasses

    if isinstance(result, dict):
        return dict(result)
    if dataclasses.is_dataclass(result):
        return {f.name: getattr(result, f.name) for f in dataclasses.fields(result)}
    if hasattr(result, "_asdict"):
        return dict(result._asdict())
    names = [n for n in dir(result) if not n.startswith("_")]
    out = {}
    for name in names:
        value = getattr(result, name)
        if not callable(value):
            out[name] = value
    return out


# --- pyramids ---------------------------------------------------------------------------------------------------


def _shard_list_path(outdir, k, n):
    return _os.path.join(outdir, f".shard-{k}-of-{n}")


def _run_line(zoom, tolerance, normals, outside_height):
    """The words of a shard list's second line that this run would write,
    as (min zoom, max zoom, tolerance, normals, outside height)."""
    return (int(zoom[0]), None if zoom[1] is None else int(zoom[1]),
            float(_DEFAULT_TOLERANCE if tolerance is None else tolerance), 1 if normals else 0,
            float(outside_height or 0.0))


def _finished_list(path, run):
    """Whether `path` is a whole shard list of this run: its second line
    names the run's zooms and options and its last line counts its tiles
    (the library writes it whole, once all the shard's tiles are)."""
    try:
        with open(path, "rb") as f:
            lines = f.read().decode("ascii").split("\n")
    except (OSError, UnicodeDecodeError):
        return False
    if len(lines) < 3 or lines[-1] != "":
        return False
    w = lines[1].split(" ")
    try:
        if len(w) not in (8, 10) or w[0] != "run" or w[1] != "zooms" or w[4] != "tolerance" or w[6] != "normals":
            return False
        outside = float(w[9]) if len(w) == 10 and w[8] == "outside" else 0.0
        theirs = (int(w[2]), int(w[3]), float(w[5]), int(w[7]), outside)
        end = lines[-2].split(" ")
        whole = len(end) == 2 and end[0] == "end" and int(end[1]) == len(lines) - 4
    except ValueError:
        return False
    if run[1] is None:  # the raster's native zoom, which the list names
        theirs = theirs[:1] + (None,) + theirs[2:]
    return whole and theirs == run


def _finished_shards(outdir, run):
    """n -> the shards k of a run into n whose lists in `outdir` are whole
    and of this run."""
    found = {}
    try:
        names = _os.listdir(outdir)
    except OSError:
        return found
    for name in names:
        if not name.startswith(".shard-"):
            continue
        k, _, n = name[len(".shard-"):].partition("-of-")
        if not (k.isdigit() and n.isdigit()):
            continue
        if _finished_list(_os.path.join(outdir, name), run):
            found.setdefault(int(n), set()).add(int(k))
    return found


def _over_network(raster):
    return raster.startswith(("/vsicurl", "/vsis3", "/vsigs", "/vsiaz", "/vsiadls", "/vsioss", "/vsiswift",
                              "/vsiwebhdfs", "/vsihdfs"))


class _Cancelled(Exception):
    """Raised from the progress callback of a task its client let go of."""


def _still_wanted():
    """A function that says whether this Dask task is still wanted: False
    once the scheduler has let go of it (its client was stopped, the run
    was cancelled) and the worker marked it cancelled."""
    try:
        from distributed import get_worker
        from distributed.worker import thread_state

        worker, key = get_worker(), thread_state.key
    except (ImportError, ValueError, AttributeError):
        return lambda: True

    def wanted():
        task = worker.state.tasks.get(key)
        return task is not None and task.state not in ("cancelled", "released", "forgotten")

    return wanted


def _build_shard(raster, outdir, zoom, k, n, threads, options, gdal_config, run, retries, retry_delay):
    """One shard of the pyramid, on a worker: its tiles and its list. A
    shard whose list is already there (an earlier attempt finished it) is
    kept; one that another attempt still writes is waited for."""
    from . import tiles

    _apply_gdal_config(gdal_config)
    list_path = _shard_list_path(outdir, k, n)
    wanted = _still_wanted()

    def progress(*_):
        if not wanted():
            raise _Cancelled(f"shard {k}/{n} was let go of by its client")

    deadline = _time.monotonic() + _LOCK_WAIT_SECONDS
    failures = []
    while True:
        if _finished_list(list_path, run):
            return {"shard": k, "kept": True, "tiles_written": 0, "seconds": 0.0, "worker_pid": _os.getpid(),
                    "attempts": len(failures), "failed_attempts": failures}
        try:
            result = tiles.build(raster, outdir, zoom=tuple(zoom), shard=(k, n), threads=threads, progress=progress,
                                 **options)
            break
        except _Cancelled:
            raise
        except Exception as error:
            if f"another run of shard {k} " in str(error) and _time.monotonic() < deadline:
                _time.sleep(0.2)
                continue
            # A raster read over the network is read again after a pause
            # (a server away for a moment), the tiles already written
            # written again with the same bytes.
            _clear_http_cache()
            if _over_network(raster) and not isinstance(error, (TypeError, MemoryError)) and len(failures) < retries:
                _time.sleep(retry_delay * 2 ** len(failures))
                failures.append(str(error))
                continue
            tried = f" (tried {len(failures) + 1} times)" if failures else ""
            raise RuntimeError(f"{raster}: shard {k}/{n}{tried}: {error}") from error
    figures = _figures(result)
    figures.update(shard=k, kept=False, worker_pid=_os.getpid(), attempts=len(failures) + 1, failed_attempts=failures)
    return figures


def _merge(outdir):
    from . import tiles

    return _figures(tiles.merge_layer(outdir))


def build_pyramid(raster, outdir, zoom=(0, 14), client=None, tasks=None, threads_per_task=None, retries=3,
                  retry_delay=1.0, gdal_config=None, workers=None, timeout=None, **tile_options):
    """Builds the quantized-mesh pyramid of `raster` in `outdir` on a Dask
    cluster and returns its figures: the same tiles and layer.json, byte for
    byte, as one `optiland tiles RASTER OUTDIR` run with the same options.

    raster: a path or GDAL virtual path that every worker reads (/vsicurl/,
        /vsis3/, /vsigs/ ...).
    outdir: a folder every worker writes, the pyramid's (as for the tool).
    zoom: (min, max), both included.
    client: a distributed.Client; None takes the current one.
    tasks: how many shards the pyramid is cut into (2 or more); None takes
        the count of an earlier, stopped run into the folder, else twice
        the cluster's worker threads.
    threads_per_task: the threads of each shard's build (None: 1, since a
        worker runs as many tasks at once as it has threads).
    retries, retry_delay: how many times a shard of a raster read over the
        network (/vsicurl/, /vsis3/, ...) that failed is run again, after
        retry_delay seconds, doubled each time (a server away for a moment;
        GDAL's HTTP cache is cleared first). A shard whose worker died is run
        again elsewhere by the scheduler whatever this is (up to the
        scheduler's allowed-failures, 3 by default).
    gdal_config: GDAL options (GDAL_HTTP_MAX_RETRY, AWS_REGION, ...) set in
        each worker's environment before its shard runs.
    workers: None, or the workers (addresses) the shards may run on, as
        distributed's submit takes them.
    timeout: None, or the seconds after which the call gives up waiting
        (TimeoutError; the tasks are let go of and stop at their next
        progress call, the finished shards kept).
    tile_options: optiland.tiles.build's normals, tolerance,
        outside_height, oversample (overwrite is refused: it would remove
        the other shards' tiles).

    Shards whose lists in `outdir` are whole and of the same run (zooms and
    options) are kept, not built again: a run that was stopped (its client
    or the cluster gone) is finished by calling this again. Each task's
    progress calls ask whether its client still wants it, so the tasks of a
    stopped client end soon after it. Once every shard has finished, one
    more task writes layer.json from their lists (optiland.tiles.merge_layer).

    Returns a dict: tiles_written (by this call), tasks, tasks_kept, seconds,
    tiles_per_second, layer (what merge_layer returned) and shards (each
    shard's figures, in order). Raises RuntimeError naming the raster and
    each failed shard with its message once the others have finished (their
    tiles and lists are kept), ValueError for bad arguments.
    """
    if "shard" in tile_options or "overwrite" in tile_options or "progress" in tile_options:
        raise ValueError("build_pyramid chooses the shards itself and takes no shard, overwrite or progress")
    if len(zoom) != 2:
        raise ValueError(f"zoom must be (min, max), not {zoom!r}")
    client = _client(client)
    raster, outdir = _os.fspath(raster), _os.path.abspath(_os.fspath(outdir))
    run = _run_line(zoom, tile_options.get("tolerance"), tile_options.get("normals", False),
                    tile_options.get("outside_height", 0.0))
    finished = _finished_shards(outdir, run)
    if tasks is None:
        if len(finished) == 1:
            tasks = next(iter(finished))
        else:
            info = client.scheduler_info()["workers"]
            threads = sum(w["nthreads"] for a, w in info.items() if workers is None or a in workers)
            tasks = max(2, 2 * threads)
    tasks = int(tasks)
    if tasks < 2:
        raise ValueError(f"tasks must be 2 or more, not {tasks}")
    others = sorted(n for n in finished if n != tasks)
    if others:
        raise ValueError(f"'{outdir}' holds the finished shards of this run cut into {others[0]} tasks: "
                         f"take it up again with tasks={others[0]}, or build it afresh in an empty folder")
    kept = finished.get(tasks, set())
    threads = 1 if threads_per_task is None else int(threads_per_task)
    _os.makedirs(outdir, exist_ok=True)

    start = _time.monotonic()
    tag = _uuid.uuid4().hex[:12]
    futures = []
    for k in range(1, tasks + 1):
        if k in kept:
            continue
        futures.append(client.submit(_build_shard, raster, outdir, tuple(zoom), k, tasks, threads, tile_options,
                                     gdal_config, run, retries, retry_delay,
                                     key=f"optiland-shard-{k}-of-{tasks}-{tag}", workers=workers, pure=False))
    from distributed import wait

    try:
        wait(futures, timeout=timeout)
    except TimeoutError as error:
        client.cancel(futures)
        raise TimeoutError(f"{raster}: the shards did not finish within {timeout} s (those that did are kept: "
                           "run again to finish)") from error
    shards, failures = [], []
    for future in futures:
        if future.status == "finished":
            shards.append(future.result())
        else:
            failures.append(str(future.exception()))
    if failures:
        raise RuntimeError(f"{raster}: {len(failures)} of {tasks} shards failed (the {tasks - len(failures)} "
                           f"others are kept; run again to finish): " + "; ".join(failures))
    layer = client.submit(_merge, outdir, key=f"optiland-merge-{tag}", workers=workers, pure=False).result(
        timeout=timeout)
    seconds = _time.monotonic() - start
    written = sum(int(s.get("tiles_written", 0)) for s in shards)
    by_shard = {s["shard"]: s for s in shards}
    return {
        "tiles_written": written,
        "tasks": tasks,
        "tasks_kept": len(kept) + sum(1 for s in shards if s.get("kept")),
        "seconds": seconds,
        "tiles_per_second": written / seconds if seconds > 0 else 0.0,
        "layer": layer,
        "shards": [by_shard.get(k, {"shard": k, "kept": True}) for k in range(1, tasks + 1)],
    }


# --- many rasters ---------------------------------------------------------------------------------------------

_MESH_OPTIONS = ("max_points", "threads", "tile_size", "band", "to_crs", "driver")
_WRITE_OPTIONS = ("normals", "uv", "drape", "compress", "base", "z_scale", "origin", "up", "title")
_EXTENSIONS = {"obj": "obj", "glb": "glb", "gltf": "gltf", "ply": "ply", "stl": "stl", "html": "html"}


def _raster_name(raster):
    """A raster's file name without its extension: 'dem' of 'a/dem.tif' and
    of '/vsicurl/https://host/dem.tif?token=...'."""
    text = _os.fspath(raster)
    for mark in ("?", "#"):
        if text.startswith("/vsi") and mark in text:
            text = text.split(mark, 1)[0]
    base = text.rstrip("/").rsplit("/", 1)[-1]
    stem, dot, _ = base.rpartition(".")
    return stem if dot and stem else base


def _mesh_one(raster, path, tolerance, format, mesh_options, write_options, gdal_config):
    """One raster meshed and written on a worker: a row of figures, the
    failure's message in `error` instead of an exception."""
    import optiland

    _apply_gdal_config(gdal_config)
    row = {"raster": raster, "output": None, "points": None, "triangles": None, "largest_error": None,
           "bytes": None, "seconds": None, "worker_pid": _os.getpid(), "error": None}
    start = _time.monotonic()
    try:
        mesh = optiland.mesh_raster(raster, tolerance=tolerance, **mesh_options)
        mesh.write(path, format, **write_options)
        row.update(output=path, points=int(mesh.points), triangles=int(mesh.triangles.shape[0]),
                   largest_error=float(mesh.largest_error), bytes=_os.path.getsize(path))
    except Exception as error:
        _clear_http_cache()
        row["error"] = f"{type(error).__name__}: {error}"
    row["seconds"] = _time.monotonic() - start
    return row


def mesh_many(rasters, outdir, format="glb", tolerance=10.0, client=None, gdal_config=None, timeout=None,
              **options):
    """Meshes each raster on a Dask cluster, one task per raster, and writes
    OUTDIR/<name>.<format> with Mesh.write (the tool's bytes: `optiland
    RASTER -o OUT --threads 1` with the same options gives the same file).

    rasters: paths or GDAL virtual paths (/vsicurl/ URLs ...) every worker
        reads; <name> is each one's file name without its extension, and
        two rasters of one name are refused.
    outdir: a folder every worker writes (made when missing).
    format: "glb", "gltf", "obj", "ply", "stl" or "html".
    tolerance: optiland.mesh_raster's tolerance.
    options: mesh_raster's max_points, threads (default 1: a worker runs as
        many tasks at once as it has threads), tile_size, band, to_crs,
        driver; Mesh.write's normals, uv, drape, compress, base, z_scale,
        origin, up, title.
    gdal_config: GDAL options set in each worker's environment first.
    timeout: None, or the seconds to wait for all the rasters; a raster not
        done by then is a row with a TimeoutError (its task let go of).

    Returns one row per raster, in their order: raster, output, points,
    triangles, largest_error, bytes (the file's), seconds, worker_pid and
    error (None, or the failure's type and message: a raster that cannot be
    read or written is such a row, and the others go on). A pandas DataFrame
    when pandas is installed, else a list of dicts.
    """
    unknown = sorted(set(options) - set(_MESH_OPTIONS) - set(_WRITE_OPTIONS))
    if unknown:
        raise TypeError("mesh_many got options it does not know: " + ", ".join(unknown))
    if format not in _EXTENSIONS:
        raise ValueError(f"format must be one of {', '.join(_EXTENSIONS)}, not {format!r}")
    rasters = [_os.fspath(r) for r in rasters]
    names = {}
    for raster in rasters:
        name = _raster_name(raster)
        if name in names:
            raise ValueError(f"'{names[name]}' and '{raster}' would both be written as '{name}.{format}'")
        names[name] = raster
    client = _client(client)
    outdir = _os.path.abspath(_os.fspath(outdir))
    _os.makedirs(outdir, exist_ok=True)
    mesh_options = {k: options[k] for k in _MESH_OPTIONS if k in options}
    mesh_options.setdefault("threads", 1)
    write_options = {k: options[k] for k in _WRITE_OPTIONS if k in options}
    tag = _uuid.uuid4().hex[:12]
    futures = [client.submit(_mesh_one, raster, _os.path.join(outdir, f"{_raster_name(raster)}.{_EXTENSIONS[format]}"),
                             tolerance, format, mesh_options, write_options, gdal_config,
                             key=f"optiland-mesh-{i}-{tag}", pure=False)
               for i, raster in enumerate(rasters)]
    from distributed import wait

    try:
        wait(futures, timeout=timeout)
    except TimeoutError:
        client.cancel([f for f in futures if not f.done()])
    rows = []
    for raster, future in zip(rasters, futures):
        if future.status == "finished":
            rows.append(future.result())
        elif future.status == "cancelled":
            rows.append({"raster": raster, "output": None, "error": f"TimeoutError: not done within {timeout} s"})
        else:  # the task itself was lost (a worker died too often)
            error = future.exception()
            rows.append({"raster": raster, "output": None, "error": f"{type(error).__name__}: {error}"})
    try:
        import pandas
    except ImportError:
        return rows
    return pandas.DataFrame(rows)
