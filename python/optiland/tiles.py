"""optiland.tiles: terrain tiles for globe viewers, as `optiland tiles` makes them.

A raster becomes a pyramid of quantized-mesh-1.0 tiles in the geographic
tiling scheme (EPSG:4326, two tiles at zoom 0, TMS rows numbered from the
south): OUTDIR/z/x/y.terrain, gzip-compressed, and OUTDIR/layer.json
(docs/tiles.md describes the tiles and the folder).

build(raster, outdir, ...) writes the same folder, byte for byte, as the
command-line tool with the same options; merge_layer(outdir) writes the
layer.json of the shards' tiles as `optiland tiles --merge-layer` does.
encode(mesh, bounds) makes one tile's bytes of a Mesh the caller meshed,
decode(data) reads one tile back.

    >>> import numpy as np, optiland, optiland.tiles as tiles
    >>> heights = np.fromfunction(lambda r, c: 100 + 20 * np.sin(c / 9) * np.cos(r / 7), (65, 65))
    >>> m = optiland.mesh(heights, tolerance=0.5)
    >>> data = tiles.encode(m, (0.0, 0.0, 90.0, 90.0))
    >>> t = tiles.decode(data)
    >>> len(t.u) == m.points, t.triangles.shape == m.triangles.shape
    (True, True)
"""

import dataclasses as _dataclasses
import errno as _errno
import os as _os
from typing import NamedTuple as _NamedTuple
from typing import Optional as _Optional
from typing import Tuple as _Tuple

import numpy as _np

from . import _core

__all__ = ["BuildResult", "Layer", "Tile", "TileHeader", "Edges", "build", "merge_layer", "encode", "decode",
           "HIGHEST_ZOOM"]

HIGHEST_ZOOM = 24  # the finest zoom a pyramid may have (tiles/TilingScheme.h)
_QUANT = 32767


def _available():
    if not hasattr(_core, "_tiles_build"):
        raise RuntimeError("this build of optiland has no terrain tiles: build it where GDAL and zlib are found "
                           "(docs/python.md)")


class Layer(_NamedTuple):
    """The layer.json written: its path, the tiles it lists and their zooms."""

    path: str
    tiles: int
    zooms: _Tuple[int, int]


def _layer(d):
    return None if d is None else Layer(d["path"], d["tiles"], (d["min_zoom"], d["max_zoom"]))


@_dataclasses.dataclass(frozen=True)
class BuildResult:
    """The figures of a build, those the tool's summary line prints.

    tiles_written: tiles written (of the share, those with heights near them).
    zooms: (min, max), the zooms built.
    candidates: the candidate tiles of all shards; share: of them this
        shard's (all of them for a whole build).
    triangles, plain_bytes, gzip_bytes: of the tiles written; the bytes
        before and after gzip.
    seconds: from the opening of the raster to the last tile.
    threads: the threads that built the tiles (fewer than asked for when the
        memory left holds fewer; notes then says so).
    layer: the layer.json written (a whole build), else None.
    shard_list: the shard's list written (a build of shard k of n > 1),
        else None.
    notes: the lines the tool prints about the run ("up to ... tiles of
        zooms ...", "note: ..."), which build never prints.
    """

    tiles_written: int
    zooms: _Tuple[int, int]
    candidates: int
    share: int
    triangles: int
    plain_bytes: int
    gzip_bytes: int
    seconds: float
    threads: int
    layer: _Optional[Layer]
    shard_list: _Optional[str]
    notes: _Tuple[str, ...]


def _raise(kind, message, path=None):
    if kind == "usage":
        raise ValueError(message)
    if kind == "input":
        if path is not None and not path.startswith("/vsi") and not _os.path.exists(path):
            raise FileNotFoundError(_errno.ENOENT, message, path)
        if "not enough memory" in message:
            raise MemoryError(message)
        raise ValueError(message)
    if kind == "output":
        raise OSError(message)
    raise KeyboardInterrupt(message)


def _pair(value, name):
    try:
        a, b = value
    except (TypeError, ValueError):
        raise ValueError(f"{name}={value!r}: give a pair") from None
    return a, b


def _int(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, _np.integer)):
        raise TypeError(f"{name}={value!r} is not an integer")
    return int(value)


def build(raster, outdir, zoom=(0, None), shard=None, threads=None, normals=False, tolerance=None,
          outside_height=0.0, overwrite=False, oversample=False, progress=None, *, driver=None):
    """Builds the pyramid of terrain tiles of `raster` into `outdir` and
    returns a BuildResult: the same files, byte for byte, as

        optiland tiles RASTER OUTDIR --zoom A-B --shard K/N --threads T
            --normals --tolerance-at-zoom0 E --outside-height H --overwrite
            --oversample --input-driver NAME

    with the options given (docs/tiles.md).

    raster: a path or os.PathLike (or one of GDAL's virtual paths) of a
        raster with a geotransform and a CRS; its heights are metres above
        the WGS84 ellipsoid.
    outdir: the pyramid's folder, made when needed.
    zoom: (min, max), 0 <= min <= max <= 24, both built; max None is the
        raster's native zoom (the first whose sample spacing reaches the
        raster's resolution, at least min): --zoom. Zooms more than 3 finer
        than the native one are refused unless `oversample`.
    shard: (k, n), 1 <= k <= n: build the k-th of every n candidate tiles
        and write outdir/.shard-k-of-n, no layer.json (--shard K/N); None
        (or (1, 1)) for the whole pyramid and its layer.json.
    threads: threads building tiles at once (1 or more); None for every CPU
        the process may use (--threads). The bytes are the same for any.
    normals: the oct-encoded vertex normals extension (--normals).
    tolerance: the largest error at zoom 0 in metres (0 or more), halved per
        zoom; None for the default 78271.5 (--tolerance-at-zoom0).
    outside_height: metres above the ellipsoid of the ground beyond the
        raster (--outside-height).
    overwrite: remove the pyramid in outdir first (a whole build only;
        --overwrite).
    oversample: allow zooms more than 3 finer than the native one.
    progress: None, or a function called as progress(done, total) with the
        tiles done of the share's total, about ten times a second and once
        at the end, on the calling thread with the GIL held. An exception it
        raises stops the build and is raised by build.
    driver: the GDAL driver to open the raster with (--input-driver).

    The build runs without the GIL. Nothing is printed: the tool's notes
    are in the result's notes. Ctrl-C on the main thread cancels the build
    (the tiles written so far stay; no list or layer.json is written) and
    raises KeyboardInterrupt.

    Raises ValueError for a bad option (the tool's usage errors: exit 1)
    and for a raster that cannot be read or used (exit 2), FileNotFoundError
    for a raster path that does not exist, MemoryError when the tiles do not
    fit the memory left, OSError when a tile, list or layer.json cannot be
    written or the folder holds another run's tiles or lock (exit 4); each
    with the line the tool prints after "Error: ".
    """
    _available()
    raster = _os.fspath(raster)
    outdir = _os.fspath(outdir)
    min_zoom, max_zoom = _pair(zoom, "zoom")
    min_zoom = _int(min_zoom, "zoom's min")
    max_zoom = -1 if max_zoom is None else _int(max_zoom, "zoom's max")
    if not (0 <= min_zoom <= HIGHEST_ZOOM and (max_zoom == -1 or min_zoom <= max_zoom <= HIGHEST_ZOOM)):
        raise ValueError(f"zoom={zoom!r} is not (min, max) with 0 <= min <= max <= {HIGHEST_ZOOM}")
    k, n = (1, 1) if shard is None else _pair(shard, "shard")
    k, n = _int(k, "shard's k"), _int(n, "shard's n")
    if not 1 <= k <= n:
        raise ValueError(f"shard={shard!r} is not (k, n) with 1 <= k <= n")
    if n > 1 and overwrite:
        raise ValueError("overwrite would remove the tiles of the other shards: clear outdir with a whole build's "
                         "overwrite, or remove it, before the shards")
    if threads is not None:
        threads = _int(threads, "threads")
        if threads < 1:
            raise ValueError(f"threads={threads}: give 1 or more, or None for every CPU")
    if tolerance is None:
        tolerance = -1.0
    else:
        tolerance = float(tolerance)
        if not (_np.isfinite(tolerance) and tolerance >= 0):
            raise ValueError(f"tolerance={tolerance!r} is not a number of metres (0 or more)")
    outside_height = float(outside_height)
    if not (_np.isfinite(outside_height) and abs(outside_height) < 1e5):
        raise ValueError(f"outside_height={outside_height!r} is not a height in metres (less than 100 km either way)")
    if progress is not None and not callable(progress):
        raise TypeError("progress must be None or a function progress(done, total)")
    r = _core._tiles_build(raster, "" if driver is None else driver, outdir, min_zoom, max_zoom, tolerance,
                           bool(normals), outside_height, k, n, threads, bool(overwrite), bool(oversample), progress)
    if r["failure"]:
        _raise(r["failure"], r["message"], raster)
    return BuildResult(r["tiles_written"], (r["min_zoom"], r["max_zoom"]), r["candidates"], r["share"],
                       r["triangles"], r["plain_bytes"], r["gzip_bytes"], r["seconds"], r["threads"],
                       _layer(r["layer"]), r["shard_list"], tuple(r["notes"]))


def merge_layer(outdir):
    """Writes outdir/layer.json of the tiles the shards' lists name, once
    every shard of one run has finished (a folder without lists is scanned
    for its tiles), as `optiland tiles --merge-layer OUTDIR` does, and
    returns the Layer written (path, tiles, zooms).

    Raises FileNotFoundError for a folder that does not exist, ValueError
    while a shard's list is missing, for lists of two runs or a folder
    without tiles (the tool's exit 2), OSError when layer.json cannot be
    written or another run holds the folder (exit 4).
    """
    _available()
    outdir = _os.fspath(outdir)
    if not _os.path.isdir(outdir):
        raise FileNotFoundError(_errno.ENOENT, "the pyramid's folder does not exist", outdir)
    r = _core._tiles_merge(outdir)
    if r["failure"]:
        _raise(r["failure"], r["message"])
    return _layer(r["layer"])


def encode(mesh, bounds, *, normals=False, height_step=None, metadata=None, gzip=True):
    """One quantized-mesh-1.0 tile's bytes of a Mesh whose grid spans the
    tile's square.

    mesh: a Mesh of optiland.mesh, in grid coordinates (not one of
        mesh_raster, nor after to_map). Its grid of W columns and H rows
        (2 to 32768 each; the heights array it was meshed from) spans the
        square: vertex (column c, row r, height h) goes to
            u = round(c * 32767 / (W - 1)),  v = round((H - 1 - r) * 32767 / (H - 1)),
        so column 0 is the west side, column W - 1 the east, row 0 the
        NORTH side (as in a north-up raster) and row H - 1 the south; the
        height is metres above the WGS84 ellipsoid. A vertex's longitude is
        then west + (east - west) * u / 32767, its latitude south +
        (north - south) * v / 32767. The tool's tiles are grids of 65 x 65
        samples. Triangles keep their order (corners turned round, so that
        they stay counter-clockwise with v north); vertices are renumbered
        in the order the triangles first use them, as the format needs.
    bounds: (west, south, east, north) in degrees: the tile's square, e.g.
        of tile (z, x, y) in the geographic scheme: size = 180 / 2**z,
        west = -180 + x * size, south = -90 + y * size.
    normals: add the oct-encoded vertex normals extension (id 1).
    height_step: None quantizes the heights on the tile's own range; a power
        of two (as 0.25) quantizes them to multiples of it, so that tiles
        encoded with one step decode a shared side's heights alike (the
        tool uses one step per zoom).
    metadata: None, or JSON text for the metadata extension (id 4).
    gzip: True (the default) returns the bytes gzip-compressed as the tool
        writes its .terrain files (served with Content-Encoding: gzip);
        False the raw quantized-mesh bytes.

    Raises ValueError for a mesh in map coordinates, a square that is empty
    or off the globe, a bad height step, a triangle that rounding turned
    clockwise, or heights that are not finite.
    """
    _available()
    west, south, east, north = (float(b) for b in bounds)
    step = 0.0 if height_step is None else float(height_step)
    if height_step is not None and not step > 0:
        raise ValueError(f"height_step={height_step!r}: give a power of two above 0, or None")
    return _core._tiles_encode(mesh, west, south, east, north, bool(normals), step,
                               "" if metadata is None else metadata, bool(gzip))


class TileHeader(_NamedTuple):
    """A tile's 88-byte header."""

    centre: _Tuple[float, float, float]  # ECEF, metres
    min_height: float  # metres, the range the height codes span
    max_height: float
    sphere_centre: _Tuple[float, float, float]  # bounding sphere, ECEF, metres
    sphere_radius: float
    horizon_occlusion: _Tuple[float, float, float]  # ECEF scaled by the ellipsoid's radii


class Edges(_NamedTuple):
    """The indices of the vertices on each side of the tile, as its edge lists hold them."""

    west: _np.ndarray
    south: _np.ndarray
    east: _np.ndarray
    north: _np.ndarray


@_dataclasses.dataclass(frozen=True, eq=False)
class Tile:
    """One tile decoded.

    header: TileHeader.
    u, v: (n,) uint16, 0..32767 across the square (u east, v north).
    height_codes: (n,) uint16, 0..32767 from the header's min to its max.
    heights: (n,) float64, metres: min + (max - min) * code / 32767.
    vertices: (n, 3) float64: u, v and height; with decode's bounds,
        longitude and latitude in degrees and height.
    triangles: (m, 3) uint32 vertex indices, counter-clockwise with u east
        and v north.
    edges: Edges (west, south, east, north), uint32 index arrays.
    index_bits: 16, or 32 above 65536 vertices.
    extensions: ((id, bytes), ...) in the tile's order.
    normals: (n, 3) float64 unit vectors (ECEF) of extension 1, else None.
    metadata: extension 4's JSON text, else None.
    """

    header: TileHeader
    u: _np.ndarray
    v: _np.ndarray
    height_codes: _np.ndarray
    heights: _np.ndarray
    vertices: _np.ndarray
    triangles: _np.ndarray
    edges: Edges
    index_bits: int
    extensions: _Tuple[_Tuple[int, bytes], ...]
    normals: _Optional[_np.ndarray]
    metadata: _Optional[str]


def decode(data, bounds=None, *, gzip=None, max_plain_bytes=64 << 20):
    """Decodes one quantized-mesh-1.0 tile (bytes, bytearray, memoryview or a
    1-D uint8 array) and returns a Tile.

    bounds: None, or the tile's (west, south, east, north) in degrees: then
        the vertices are longitude, latitude and height.
    gzip: None takes gzip-compressed bytes (as the tool's .terrain files
        are) by their first two bytes and raw bytes otherwise; True or False
        says which they are.
    max_plain_bytes: refuse gzip data that inflates to more than this.

    Raises ValueError, saying what and where, for bytes that are no whole
    tile (cut short, counts beyond the data, codes out of range, indices
    beyond the vertices, broken extensions; broken gzip).
    """
    _available()
    if isinstance(data, _np.ndarray) and data.dtype != _np.uint8:
        raise TypeError(f"decode takes bytes or a uint8 array, not an array of {data.dtype}")
    d = _core._tiles_decode(data, gzip, int(max_plain_bytes))
    h = d["header"]
    header = TileHeader(tuple(h["centre"]), h["min_height"], h["max_height"], tuple(h["sphere_centre"]),
                        h["sphere_radius"], tuple(h["horizon_occlusion"]))
    u, v, heights = d["u"], d["v"], d["heights"]
    if bounds is None:
        x, y = u.astype(_np.float64), v.astype(_np.float64)
    else:
        west, south, east, north = (float(b) for b in bounds)
        x = west + (east - west) * (u / float(_QUANT))
        y = south + (north - south) * (v / float(_QUANT))
    vertices = _np.column_stack([x, y, heights])
    vertices.flags.writeable = False
    return Tile(header, u, v, d["height_codes"], heights, vertices, d["triangles"], Edges(*d["edges"]),
                d["index_bits"], tuple(d["extensions"]), d["normals"], d["metadata"])
