"""optiland: a grid of heights reduced to a small triangle mesh (a TIN).

The mesh starts from the two triangles of the grid's rectangle and takes in,
one at a time, the grid point it fits worst (greedy insertion into a Delaunay
triangulation), until every height is within the tolerance of the mesh or
the point limit is reached.

    >>> import numpy as np, optiland
    >>> heights = np.fromfunction(lambda r, c: 50 * np.sin(c / 20) * np.cos(r / 30), (257, 257))
    >>> m = optiland.mesh(heights, tolerance=0.5)
    >>> m.vertices.shape[1], m.triangles.dtype
    (3, dtype('uint32'))

Rasters go through GDAL as the command-line tool reads them: read_raster
returns a band's heights, geotransform and CRS; mesh_raster meshes a raster
along the tool's whole path, in map coordinates; Mesh.write writes the
tool's files (obj, glb, gltf, ply, stl, html) with the tool's bytes.
"""

import collections as _collections
import os as _os

import numpy as _np

from . import _core
from ._core import Mesh, mesh_view as _mesh_view

__all__ = ["Mesh", "Raster", "mesh", "mesh_raster", "read_raster"]
__version__ = "0.1.0"


def _has_zero_stride(array):
    return any(stride == 0 and size > 1 for stride, size in zip(array.strides, array.shape))


def mesh(heights, tolerance=10.0, max_points=None, threads=None, tile_size=256, nodata=None):
    """Meshes a 2-D grid of heights and returns a Mesh.

    heights: a 2-D array, rows by columns, of float32, float64, int16,
        uint16, int32 or uint8, in any memory layout (C or Fortran order, a
        strided slice): it is read in place, not copied, and must not be
        written to while the call runs. A numpy masked array's masked cells,
        NaN and infinite values, and cells equal to `nodata` have no height:
        they are never vertices (but for the grid's four corners, which take
        a height from the cells nearest them) and their errors do not count.
        Other array-likes are converted with numpy.asarray; a broadcast
        array (a stride of 0) is copied first.
    tolerance: the largest distance, in height units, of a height from the
        mesh (0 or more).
    max_points: at most this many vertices (4 or more); None for no limit.
        With a limit the refinement runs on one thread.
    threads: None for every CPU the process may use, 1 for one thread; more
        than one refines tiles of `tile_size` cells at the same time, with
        the same mesh for any count above one.
    tile_size: the side of those tiles (16 or more).
    nodata: a height value that marks a cell without a height.

    The refinement runs without the GIL, so several threads can mesh at once;
    on the main thread Ctrl-C stops it with KeyboardInterrupt.

    Raises ValueError for a bad shape or argument, or a grid without any
    height; TypeError for an unsupported dtype; MemoryError, before anything
    is allocated, for a grid and mesh larger than the memory left.
    """
    valid = None
    if isinstance(heights, _np.ma.MaskedArray):
        mask = _np.ma.getmask(heights)
        heights = heights.data
        if mask is not _np.ma.nomask:
            # The engine reads a byte per cell, 0 where there is no height:
            # the opposite of numpy's mask, so this is the one new array.
            valid = _np.logical_not(mask)
    elif not isinstance(heights, _np.ndarray):
        heights = _np.asarray(heights)
    if heights.ndim == 2 and _has_zero_stride(heights):
        heights = _np.ascontiguousarray(heights)
    if valid is not None and valid.ndim == 2 and _has_zero_stride(valid):
        valid = _np.ascontiguousarray(valid)
    return _mesh_view(heights, valid, tolerance, max_points, threads, tile_size, nodata)


Raster = _collections.namedtuple("Raster", ["heights", "transform", "crs"])
Raster.__doc__ = """A raster's band as read_raster returns it.

heights: (rows, columns) float32 array, NaN where a cell has no height.
transform: GDAL's geotransform, six floats (x0, dx_col, dx_row, y0, dy_col,
    dy_row): (x0, y0) is the outer corner of cell (0, 0); (0, 1, 0, 0, 0, 1)
    when the raster has none.
crs: the raster's CRS as WKT, '' when it has none."""


def _rasters():
    if not _core._has_rasters:
        raise RuntimeError("this build of optiland has no raster input and no file writers: build it where GDAL, "
                           "meshoptimizer and the preview's bundle are found (docs/python.md)")


def read_raster(path, band=1):
    """Reads band `band` (1 for the first) of a raster through GDAL, as the
    command-line tool reads its input, and returns a Raster (heights,
    transform, crs).

    path: a file name or os.PathLike, or one of GDAL's virtual paths
        (/vsizip/..., /vsimem/..., /vsicurl/...). The tool's elevation
        formats are read: GeoTIFF, the ASCII and binary grids, SRTM HGT,
        DTED, USGS DEM, ERDAS Imagine, ENVI, netCDF, VRT, PNG, JPEG and the
        others `optiland --help` lists.
    band: the band's number, 1 or more.

    Heights are the band's values with its scale and offset applied, as
    float32; cells the band marks as nodata (its nodata value or mask) or
    whose value is not finite are NaN. Raises FileNotFoundError for a path
    that does not exist, ValueError for a file that is not such a raster, a
    band it does not have or a grid outside the tool's limits, MemoryError
    for a grid larger than the memory left. A band whose colour
    interpretation is that of a picture gives a UserWarning.
    """
    _rasters()
    heights, transform, crs = _core.read_raster(_os.fspath(path), band)
    return Raster(heights, transform, crs)


def mesh_raster(path, tolerance=10.0, max_points=None, threads=None, tile_size=256, band=1, to_crs=None,
                driver=None):
    """Meshes a raster as the command-line tool does and returns the Mesh in
    map coordinates: `optiland PATH -o OUT.obj` with the same options writes
    the same vertices and triangles.

    path: as for read_raster (a PGM height field is read as the tool reads
        one: grid coordinates, no CRS).
    tolerance: the largest distance, in height units, of a raster's height
        from the mesh (the tool's --tolerance).
    max_points: at most this many points (--points); None for no limit.
        A limit refines on one thread.
    threads, tile_size: --threads (None: every CPU the process may use) and
        --tile-size. A raster too large for the memory left is read a window
        at a time when more than one thread refines it, as the tool reads it.
    band: --band.
    to_crs: --to-crs: None reprojects a raster in a geographic CRS to the UTM
        zone of its centre (bilinear) and keeps any other; "none" keeps
        degrees; any CRS GDAL knows ("EPSG:32611", WKT, PROJ) reprojects to it.
    driver: --input-driver: a GDAL driver to read the file with.

    The vertices are the grid points' map coordinates (x east, y north, the
    height), the cell centres under the raster's geotransform (grid columns
    and rows for a raster without one); the triangles are counter-clockwise
    seen from above. Faces over cells without a height are left out as the
    tool leaves them out, and holes end at their outlines. `points` and
    `largest_error` are the refinement's (`points` counts the vertices only
    faces over nodata would use, which the arrays leave out); `crs` is the
    WKT of the coordinates' CRS. Mesh.write writes the tool's files of it.

    Raises FileNotFoundError, ValueError (a file that is not a raster, a bad
    band or option, a raster without heights), MemoryError (a raster larger
    than the memory left, as the tool refuses it); Ctrl-C on the main thread
    stops it with KeyboardInterrupt. Warnings the tool prints (a colour band,
    a mesh left in degrees) are UserWarnings.
    """
    _rasters()
    return _core.mesh_raster(_os.fspath(path), tolerance, max_points, threads, tile_size, band,
                             "" if to_crs is None else to_crs, "" if driver is None else driver)


def _write(self, path, format=None, *, normals=False, uv=False, drape=None, compress=False, base=0.0, z_scale=1.0,
           origin=None, up="z", title=None):
    """Writes the mesh to `path` as the command-line tool writes it: the
    same bytes as `optiland RASTER -o PATH` with the same options, for a Mesh
    of mesh_raster with the tool's options.

    format: "obj", "glb", "gltf", "ply", "stl" or "html"; None takes it from
        the path's extension.
    normals: smooth vertex normals (glb, gltf, ply, obj; --normals).
    uv: texture coordinates over the grid (glb, gltf; --uv).
    drape: a PNG or JPEG file embedded as the base colour (glb, gltf; implies
        uv; --drape).
    compress: meshoptimizer's codecs and quantized positions (glb, gltf;
        --compress).
    base: an STL closed into a solid this far below the lowest height (stl;
        --base).
    z_scale: heights multiplied by this (--z-scale).
    origin: subtracted from map coordinates, (x, y) or "auto" for the grid's
        centre, rounded (--origin; not html).
    up: "y" writes an OBJ with y up (x east, y the height, z south; --up y).
    title: the HTML preview's title (default: the raster's file name).

    The file replaces `path` only once it is complete; a .gltf's buffer goes
    beside it (NAME.HASH.bin), and a mesh with a CRS gets NAME.prj beside it
    (not the html). A Mesh of optiland.mesh is written in grid coordinates
    (after to_map: in the transform's), as the tool writes a raster without
    a geotransform. Raises ValueError for an option the kind has no use for
    or a mesh the kind cannot hold, OSError when the file cannot be written.
    """
    _rasters()
    return self._write(_os.fspath(path), format, normals, uv, None if drape is None else _os.fspath(drape), compress,
                       base, z_scale, origin, up, title)


Mesh.write = _write

# Terrain tiles for globe viewers: optiland.tiles (tiles.py).
from . import tiles  # noqa: E402
