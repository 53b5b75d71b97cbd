"""optiland.mesh on grids of every type and layout: the meshes it returns,
cells without heights, the bound it promises, map coordinates."""

import numpy as np
import pytest
from matplotlib.tri import LinearTriInterpolator, Triangulation

import optiland
from conftest import face_set, hills, signed_areas


def test_mesh_meets_the_tolerance_with_counter_clockwise_triangles():
    heights = hills(97, 120, noise=3.0)
    m = optiland.mesh(heights, tolerance=2.0, threads=1)
    assert m.tolerance_met and m.largest_error <= 2.0 and m.tolerance == 2.0
    assert m.vertices.shape == (m.points, 3) and m.vertices.dtype == np.float64
    assert m.triangles.shape[1] == 3 and m.triangles.dtype == np.uint32
    assert m.points > 100
    assert np.all(signed_areas(m) > 0)
    # The triangles cover the grid's rectangle, once.
    assert signed_areas(m).sum() / 2 == pytest.approx(96 * 119)
    # Vertices are grid points with their own heights.
    cols, rows = m.vertices[:, 0].astype(int), m.vertices[:, 1].astype(int)
    assert np.array_equal(m.vertices[:, 0], cols) and np.array_equal(m.vertices[:, 1], rows)
    assert np.array_equal(m.vertices[:, 2], heights[rows, cols])
    assert repr(m) == f"Mesh(points={m.points}, triangles={len(m.triangles)}, largest_error={m.largest_error:g}, tolerance=2)"
    # The arrays are the mesh's own: read-only.
    with pytest.raises(ValueError):
        m.vertices[0, 2] = 1.0


def test_every_sample_type_gives_the_same_mesh():
    heights = hills(65, 80)
    reference = face_set(optiland.mesh(heights.astype(np.float32), tolerance=3.0, threads=1))
    for dtype in (np.float64, np.int16, np.uint16, np.int32, np.uint8):
        assert face_set(optiland.mesh(heights.astype(dtype), tolerance=3.0, threads=1)) == reference, dtype


def test_layouts_give_the_mesh_of_a_packed_copy():
    big = hills(200, 260, noise=2.0).astype(np.float32)
    layouts = {
        "strided slice": big[10:150:2, 5:250:3],
        "fortran": np.asfortranarray(big[:90, :110]),
        "reversed rows": big[::-1, :120],
        "transposed": big[:70, :100].T,
        "broadcast rows": np.broadcast_to(big[0, :50], (40, 50)),
    }
    for name, view in layouts.items():
        expected = face_set(optiland.mesh(np.ascontiguousarray(view), tolerance=1.5, threads=1))
        assert face_set(optiland.mesh(view, tolerance=1.5, threads=1)) == expected, name
    # A list of rows is an array-like as well.
    rows = hills(9, 11).tolist()
    assert face_set(optiland.mesh(rows, tolerance=1.0)) == face_set(optiland.mesh(np.array(rows), tolerance=1.0))


def test_heights_are_read_in_place():
    import tracemalloc

    heights = np.asfortranarray(hills(600, 700, noise=1.0))[::-1]  # float64, neither C nor Fortran order
    masked = np.ma.masked_greater(heights, 200.0)
    tracemalloc.start()
    try:
        optiland.mesh(heights, tolerance=5.0, threads=1)
        _, plain_peak = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        optiland.mesh(masked, tolerance=5.0, threads=1)
        _, masked_peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # numpy's allocations are traced: a copy of the heights would show as
    # 3.4 MB; the mask's one byte per cell is the masked call's only array.
    assert plain_peak < heights.nbytes / 8, plain_peak
    assert masked_peak < heights.nbytes / 8 + heights.size, masked_peak


def test_cells_without_heights_masked_nan_or_nodata():
    heights = hills(60, 70, noise=2.0)
    hole = np.zeros(heights.shape, bool)
    hole[20:35, 10:50] = True
    hole[0, :] = True  # corners too: they take heights from the cells near them
    masked = np.ma.masked_array(heights, mask=hole)
    with_nan = np.where(hole, np.nan, heights)
    with_nodata = np.where(hole, -9999.0, heights)
    m = optiland.mesh(masked, tolerance=1.0, threads=1)
    expected = face_set(m)
    assert face_set(optiland.mesh(with_nan, tolerance=1.0, threads=1)) == expected
    assert face_set(optiland.mesh(with_nodata, tolerance=1.0, threads=1, nodata=-9999.0)) == expected
    assert face_set(optiland.mesh(with_nodata.astype(np.float32), tolerance=1.0, threads=1, nodata=-9999)) == expected
    # A Fortran-ordered, strided mask reads the same.
    wide_mask = np.asfortranarray(np.repeat(hole, 2, axis=1))[:, ::2]
    strided = np.ma.masked_array(heights, mask=wide_mask)
    assert face_set(optiland.mesh(strided, tolerance=1.0, threads=1)) == expected
    # No cell without a height is a vertex, but for the corners of the grid.
    cols, rows = m.vertices[:, 0].astype(int), m.vertices[:, 1].astype(int)
    corner = np.isin(cols, [0, 69]) & np.isin(rows, [0, 59])
    assert not hole[rows[~corner], cols[~corner]].any()
    # A masked array without a mask is the plain grid.
    assert face_set(optiland.mesh(np.ma.masked_array(heights), tolerance=1.0, threads=1)) == face_set(
        optiland.mesh(heights, tolerance=1.0, threads=1)
    )


@pytest.mark.parametrize("threads", [1, 3])
def test_every_height_is_within_the_tolerance_of_the_mesh(threads):
    # Heights that floats do not hold exactly, with a hole: the bound holds
    # against the caller's doubles, measured on the triangles by matplotlib.
    rows, cols = 150, 170
    r, c = np.mgrid[0:rows, 0:cols]
    heights = 50.0 * np.sin(c / 9.0) * np.cos(r / 13.0) + np.random.default_rng(3).normal(0, 0.7, r.shape) + 1000.0 / 3
    hole = (r - 70) ** 2 + (c - 90) ** 2 < 400
    grid = np.ma.masked_array(heights, mask=hole)
    tolerance = 0.75
    m = optiland.mesh(grid, tolerance=tolerance, threads=threads, tile_size=48)
    assert m.tolerance_met
    interpolate = LinearTriInterpolator(
        Triangulation(m.vertices[:, 0], m.vertices[:, 1], m.triangles.astype(np.int64)), m.vertices[:, 2]
    )
    surface = interpolate(c.ravel().astype(float), r.ravel().astype(float))
    assert not np.ma.getmaskarray(surface).any()
    error = np.abs(surface.data.reshape(heights.shape) - heights)[~hole]
    assert error.max() <= tolerance + 1e-9
    assert error.max() <= m.largest_error + 1e-6
    assert error.max() > tolerance / 2  # the mesh is not denser than it need be


def test_threads_above_one_give_one_mesh_and_max_points_limits():
    heights = hills(130, 150, noise=4.0).astype(np.float32)
    tiled = face_set(optiland.mesh(heights, tolerance=1.0, threads=2, tile_size=32))
    for threads in (4, None):
        assert face_set(optiland.mesh(heights, tolerance=1.0, threads=threads, tile_size=32)) == tiled, threads
    limited = optiland.mesh(heights, tolerance=0.0, max_points=50)
    assert limited.points == 50 and not limited.tolerance_met and limited.largest_error > 0
    assert "tolerance_met=False" in repr(limited)


def test_to_map_places_cell_centres_counter_clockwise_from_above():
    heights = hills(40, 50, noise=2.0)
    m = optiland.mesh(heights, tolerance=1.0, threads=1)
    for transform in [(500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0), (10.0, 2.0, 0.5, 20.0, 0.25, 3.0)]:
        t = transform
        mapped = m.to_map(list(t))
        col, row = m.vertices[:, 0] + 0.5, m.vertices[:, 1] + 0.5
        assert np.allclose(mapped.vertices[:, 0], t[0] + col * t[1] + row * t[2], rtol=0, atol=1e-6)
        assert np.allclose(mapped.vertices[:, 1], t[3] + col * t[4] + row * t[5], rtol=0, atol=1e-6)
        assert np.array_equal(mapped.vertices[:, 2], m.vertices[:, 2])
        assert np.all(signed_areas(mapped) > 0), transform
        assert (mapped.points, mapped.largest_error, mapped.tolerance) == (m.points, m.largest_error, m.tolerance)
    # The grid's mesh is left as it was.
    assert np.all(m.vertices[:, 0] == np.round(m.vertices[:, 0]))
