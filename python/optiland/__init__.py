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
"""

import numpy as _np

from ._core import Mesh, mesh_view as _mesh_view

__all__ = ["Mesh", "mesh"]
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
