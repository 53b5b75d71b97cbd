#!/usr/bin/env python3
"""Judges a pyramid of quantized-mesh tiles against the raster warped onto each tile.

    check_pyramid.py PYRAMID REFERENCE TOLERANCE_AT_ZOOM0 RASTER

REFERENCE holds z/x/y.f32: the raster as GDAL warps it onto the tile's 65 x
65 samples (row 0 the north side, column 0 the west side; float32, NaN
without a height), for every tile on the disk and every tile of the finest
zoom near the raster. A sample whose point GDAL's transformer places beyond
RASTER's cells (or cannot place) is outside the raster: its true height is
0, on the ellipsoid. Tiles are decoded by the decoder of
tests/readers/quantized_mesh_check.py (written from the format's
description) and its pyramid checks run first. Then, per tile:

  - the height quantum at most a tenth of the zoom's tolerance (E / 2^z);
  - every vertex on the sample grid, its decoded height the sample's where
    the raster has one, 0 outside the raster (within half the quantum);
  - the triangles cover the square, and at every sample with a true height
    the drawn surface (the flat triangles between the decoded vertices in
    Earth-centred coordinates) is within the zoom's tolerance of the true
    point (longitude, latitude, height on WGS84), plus half the quantum;
  - at the finest zoom, a tile is on the disk when its reference has a
    height;
  - both zoom-0 tiles on the disk, and every tile beside (sides or corners)
    a tile with the raster's heights.

Gaps: for every two tiles on the disk that a viewer may draw side by side,
at zooms z <= z' (the finer one's side on the coarser one's), the two
drawn edges at the finer one's 65 samples along it: the higher edge's skirt
(CesiumJS hangs 5 times its level's geometric error, 77067 m / 2^level,
below each edge) must reach the lower one ("gaps", with the worst ratio of
height difference to skirt in "worst_gap_over_skirt").

Prints one JSON object: "problems" (a list of lines, empty when all hold)
and counts.
"""
import json
import os
import sys

import numpy as np
from osgeo import gdal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "readers"))
import quantized_mesh_check as qm  # noqa: E402

S = 64
QMAX = 32767


def tiles_in(folder, suffix):
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            if not name.endswith(suffix):
                continue
            parts = os.path.relpath(os.path.join(root, name), folder)[: -len(suffix)].split(os.sep)
            if len(parts) == 3 and all(p.isdigit() for p in parts):
                found[tuple(int(p) for p in parts)] = os.path.join(root, name)
    return found


SKIRT_AT_ZOOM0 = 5 * 6378137.0 * 2 * np.pi * 0.25 / (65 * 2)


def outside_mask(transformer, width, height, apron, z, x, y):
    """1 at the tile's samples whose point lies beyond the raster's cells by
    more than `apron` pixels (the tool's slope from the border's heights
    down to 0), 0 inside, NaN between and within a millionth of a pixel of
    the border."""
    size = 180.0 / (1 << z)
    step = size / S
    c, r = np.meshgrid(np.arange(S + 1), np.arange(S + 1))
    lon = -180.0 + (x * S + c) * step
    lat = -90.0 + ((y + 1) * S - r) * step
    points = np.stack([lon.ravel(), lat.ravel(), np.zeros(lon.size)], axis=1).tolist()
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    result, ok = transformer.TransformPoints(1, points)
    gdal.PopErrorHandler()
    px = np.array([p[0] for p in result]).reshape(S + 1, S + 1)
    py = np.array([p[1] for p in result]).reshape(S + 1, S + 1)
    ok = np.array(ok, dtype=bool).reshape(S + 1, S + 1)
    eps = 1e-6
    away = np.hypot(px - np.clip(px, 0, width), py - np.clip(py, 0, height))
    out = ~ok | (away > apron)
    inside = ok & (px > eps) & (px < width - eps) & (py > eps) & (py < height - eps)
    mask = np.full((S + 1, S + 1), np.nan)
    mask[out] = 1.0
    mask[inside] = 0.0
    return mask


def drawn_points(tile, positions):
    """The drawn surface (flat ECEF triangles) at each of the 65 x 65 samples,
    placed by their barycentric coordinates in u and v; NaN where no
    triangle covers the sample."""
    us = tile["u"].astype(np.float64)
    vs = tile["v"].astype(np.float64)
    out = np.full((S + 1, S + 1, 3), np.nan)
    unit = QMAX / S
    for a, b, d in tile["triangles"]:
        xs = np.array([us[a], us[b], us[d]]) / unit
        ys = S - np.array([vs[a], vs[b], vs[d]]) / unit
        x0, x1 = int(np.floor(xs.min() + 1e-9)), int(np.ceil(xs.max() - 1e-9))
        y0, y1 = int(np.floor(ys.min() + 1e-9)), int(np.ceil(ys.max() - 1e-9))
        gx, gy = np.meshgrid(np.arange(x0, x1 + 1), np.arange(y0, y1 + 1))
        su, sv = gx * unit, (S - gy) * unit
        det = (us[b] - us[a]) * (vs[d] - vs[a]) - (us[d] - us[a]) * (vs[b] - vs[a])
        if det == 0:
            continue
        w1 = ((su - us[a]) * (vs[d] - vs[a]) - (us[d] - us[a]) * (sv - vs[a])) / det
        w2 = ((us[b] - us[a]) * (sv - vs[a]) - (su - us[a]) * (vs[b] - vs[a])) / det
        w0 = 1 - w1 - w2
        inside = (w0 >= -1e-6) & (w1 >= -1e-6) & (w2 >= -1e-6)
        p = w0[..., None] * positions[a] + w1[..., None] * positions[b] + w2[..., None] * positions[d]
        out[gy[inside], gx[inside]] = p[inside]
    return out


def edge_points(tile, positions, side, first, last):
    """The drawn edge of a tile's side ("west", "east" by v; "south", "north"
    by u) at the parameters first..last (u or v units, 65 of them): ECEF."""
    along = "v" if side in ("west", "east") else "u"
    order = sorted(tile[side], key=lambda i: tile[along][i])
    keys = np.array([tile[along][i] for i in order], dtype=np.float64)
    at = np.linspace(first, last, S + 1)
    return np.stack([np.interp(at, keys, positions[order, k]) for k in range(3)], axis=1)


def gaps(tiles, apart):
    """Tiles of two zooms z <= z' <= z + apart whose common side segment
    leaves a gap that the higher edge's skirt does not close: (count, worst
    ratio, examples). A viewer picks each tile's zoom by its distance, so
    neighbours on the screen differ by a zoom or so: a skirt of 5 level
    errors closes the gap of two tiles within their tolerances (of 78271 m /
    2^zoom, about a level's error) one zoom apart, not always three."""
    count, worst, examples = 0, 0.0, []
    for (z2, x2, y2), (tile2, pos2) in tiles.items():
        columns = 2 << z2
        for side, dx, dy, theirs in (("east", 1, 0, "west"), ("west", -1, 0, "east"), ("north", 0, 1, "south"),
                                     ("south", 0, -1, "north")):
            nx, ny = (x2 + dx) % columns, y2 + dy
            if not 0 <= ny < (1 << z2):
                continue
            for z in range(z2, max(-1, z2 - apart - 1), -1):
                k = z2 - z
                ax, ay = nx >> k, ny >> k
                # The coarser tile must meet the finer one's side along its own side.
                if side == "east" and (x2 + 1) % (1 << k):
                    break
                if side == "west" and x2 % (1 << k):
                    break
                if side == "north" and (y2 + 1) % (1 << k):
                    break
                if side == "south" and y2 % (1 << k):
                    break
                other = tiles.get((z, ax, ay))
                if other is None:
                    continue
                if z == z2 and (z, ax, ay) < (z2, x2, y2):
                    continue  # each pair of one zoom once
                tile1, pos1 = other
                # The finer side's span in the coarser tile's u or v.
                if side in ("east", "west"):
                    lo = (y2 - (ay << k)) * QMAX / (1 << k)
                else:
                    lo = (x2 - (ax << k)) * QMAX / (1 << k)
                hi = lo + QMAX / (1 << k)
                e2 = edge_points(tile2, pos2, side, 0, QMAX)
                e1 = edge_points(tile1, pos1, theirs, lo, hi)
                normal = e2 / np.linalg.norm(e2, axis=1)[:, None]
                d = np.sum((e1 - e2) * normal, axis=1)  # > 0: the coarser edge is higher
                skirt = np.where(d > 0, SKIRT_AT_ZOOM0 / 2 ** z, SKIRT_AT_ZOOM0 / 2 ** z2)
                r = float(np.max(np.abs(d) / skirt))
                worst = max(worst, r)
                if r > 1:
                    count += 1
                    if len(examples) < 5:
                        examples.append("%d/%d/%d %s and %d/%d/%d: %.1f m apart" %
                                        (z2, x2, y2, side, z, ax, ay, float(np.max(np.abs(d)))))
    return count, worst, examples


def main(pyramid, reference, e0, raster):
    problems = []
    summary = qm.check_pyramid(pyramid)
    for key in ("trailing_bytes", "indices_out_of_range", "clockwise_triangles", "edge_mismatches", "edge_duplicates",
                "horizon_violations", "bad_padding", "bad_height_range", "shared_edge_mismatches",
                "availability_missing", "availability_extra"):
        if summary.get(key, 0) != 0:
            problems.append("%s: %s" % (key, summary[key]))
    problems += summary["failures"]
    if not summary["layer_json_ok"]:
        problems.append("layer.json is not a quantized-mesh layer")
    if summary.get("sphere_excess", 0) > 1e-3:
        problems.append("sphere_excess: %s" % summary["sphere_excess"])

    on_disk = tiles_in(pyramid, ".terrain")
    refs = tiles_in(reference, ".f32")
    source = gdal.Open(raster)
    transformer = gdal.Transformer(source, None, ["DST_SRS=EPSG:4326"])
    width, height = source.RasterXSize, source.RasterYSize
    # The apron's reach in pixels: the largest drop to 0 at a slope of 1,
    # with a fifth more for the tool's estimate of a cell's size.
    band = source.GetRasterBand(1)
    lowest, highest = band.ComputeRasterMinMax(False)
    scale, offset = band.GetScale() or 1.0, band.GetOffset() or 0.0
    drop = max(abs(lowest * scale + offset), abs(highest * scale + offset))
    gt = source.GetGeoTransform()
    cell = abs(gt[1]) * (111319.49 if source.GetSpatialRef().IsGeographic() else 1.0)
    apron = 1.2 * drop / cell + 1
    with_heights = set()
    decoded = {}
    finest = max(z for z, _, _ in refs)
    worst_ratio = 0.0
    checked = 0
    absent_between = 0
    shared_vertices = 0
    for key, ref_path in sorted(refs.items()):
        z, x, y = key
        ref = np.fromfile(ref_path, dtype=np.float32).astype(np.float64).reshape(S + 1, S + 1)
        if ref[~np.isnan(ref)].size:
            with_heights.add(key)
        outside = outside_mask(transformer, width, height, apron, z, x, y)
        # Outside the raster the truth is the ellipsoid; where the warp gives
        # a height there (its kernel reaching over the border), the sample
        # is ambiguous.
        truth = np.where(outside == 1, np.where(np.isnan(ref), 0.0, np.nan), np.where(outside == 0, ref, np.nan))
        valid = ~np.isnan(truth)
        if z == finest and ref[~np.isnan(ref)].size and key not in on_disk:
            problems.append("%d/%d/%d: not on the disk, but the raster has %d samples with heights there" %
                            (z, x, y, (~np.isnan(ref)).sum()))
        if z == finest and key not in on_disk and (z, x - 1, y) in on_disk and any(
                (z, k, y) in on_disk for k in range(x + 1, x + 40)):
            absent_between += 1
        if key not in on_disk:
            continue
        with open(on_disk[key], "rb") as f:
            tile = qm.decode(f.read())
        _, _, heights, positions = qm.geometry(tile, qm.tile_bounds(z, x, y))
        decoded[key] = (tile, positions)
        quantum = (tile["max_height"] - tile["min_height"]) / QMAX
        # Half a quantum of rounding, and a millimetre for the reference's
        # own warp.
        slack = quantum / 2 + 1e-3
        tolerance = e0 / 2 ** z
        if quantum > tolerance / 10:
            problems.append("%d/%d/%d: height quantum %g above a tenth of the tolerance %g" % (z, x, y, quantum, tolerance))
        cols = np.rint(tile["u"] * S / QMAX).astype(int)
        rows = S - np.rint(tile["v"] * S / QMAX).astype(int)
        if np.any(np.rint(cols * QMAX / S) != tile["u"]) or np.any(np.rint((S - rows) * QMAX / S) != tile["v"]):
            problems.append("%d/%d/%d: a vertex off the sample grid" % key)
            continue
        at = truth[rows, cols]
        off = np.abs(heights - at)[~np.isnan(at)]
        if off.size and off.max() > slack:
            problems.append("%d/%d/%d: a vertex %g from the true height there" % (z, x, y, off.max()))
        drawn = drawn_points(tile, positions)
        if np.isnan(drawn[..., 0]).any():
            problems.append("%d/%d/%d: %d samples outside every triangle" % (z, x, y, np.isnan(drawn[..., 0]).sum()))
        size = 180.0 / (1 << z)
        c, r = np.meshgrid(np.arange(S + 1), np.arange(S + 1))
        lon = -180.0 + (x * S + c) * (size / S)
        lat = -90.0 + ((y + 1) * S - r) * (size / S)
        true_points = qm.ecef(lon, lat, np.nan_to_num(truth))
        error = np.linalg.norm(drawn - true_points, axis=2)[valid & ~np.isnan(drawn[..., 0])]
        largest = float(error.max()) if error.size else 0.0
        if largest > tolerance + slack:
            problems.append("%d/%d/%d: largest error %g above the tolerance %g" % (z, x, y, largest, tolerance))
        worst_ratio = max(worst_ratio, largest / tolerance)
        east = on_disk.get((z, x + 1, y))
        if east is not None:
            shared_vertices += len(tile["east"])
        checked += 1
    for key in on_disk:
        if key not in refs:
            problems.append("%d/%d/%d: no reference made for it" % key)
    for x in (0, 1):
        if (0, x, 0) not in on_disk:
            problems.append("0/%d/0 is not on the disk" % x)
    beside = 0
    for z, x, y in with_heights:
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                n = (z, (x + dx) % (2 << z), y + dy)
                if 0 <= n[2] < (1 << z) and n not in on_disk and z <= max(k[0] for k in on_disk):
                    problems.append("%d/%d/%d, beside %d/%d/%d with the raster's heights, is not on the disk" %
                                    (n + (z, x, y)))
                beside += n in on_disk and n not in with_heights
    gap_count, gap_worst, gap_examples = gaps(decoded, 1)
    gap_two = gaps(decoded, 2)[1]
    if gap_count:
        problems.append("gaps: %d, e.g. %s" % (gap_count, "; ".join(gap_examples)))
    print(json.dumps({"problems": problems, "tiles": len(on_disk), "checked": checked, "finest": finest,
                      "beside_written": beside, "worst_gap_over_skirt": gap_worst,
                      "worst_gap_over_skirt_two_zooms_apart": gap_two,
                      "absent_between": absent_between, "shared_vertices": shared_vertices,
                      "worst_error_over_tolerance": worst_ratio, "normals_angle": summary.get("normals_angle")},
                     indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]))
