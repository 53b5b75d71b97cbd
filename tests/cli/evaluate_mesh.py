#!/usr/bin/env python3
"""Judges an OBJ mesh in map coordinates against the raster it was made from.

    evaluate_mesh.py RASTER MESH.obj

The raster is read with GDAL's own Python bindings (band 1, its scale and
offset applied; a cell is valid unless the band's mask, NaN or infinity says
otherwise), the mesh by a plain OBJ parse, and the surface is evaluated at
every valid cell's centre with matplotlib's linear triangle interpolator:
nothing of the tool's own code is used. Prints one JSON object:

  vertices, faces          counts in the file
  off_grid_vertices        vertices that are not at a grid point's centre
  height_mismatches        vertices whose z is not the raster's height there
                           (cells without a height aside)
  clockwise_faces          faces not counter-clockwise seen from above
  vertical_faces           faces whose projection on the map has no area
  nodata_only_faces        faces that cover cells (corners aside), none valid
  valid_cells              cells with a height
  uncovered_valid_cells    valid cells that no face covers
  largest_error            largest |surface - height| over covered valid cells
  mean_error               mean signed (surface - height) over them
  comments                 the file's comment lines
"""
import json
import math
import sys

import numpy as np
from matplotlib import tri as mtri
from osgeo import gdal

gdal.UseExceptions()


def read_raster(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    raw = band.ReadAsArray().astype(np.float64)
    scale = band.GetScale() or 1.0
    offset = band.GetOffset() or 0.0
    heights = raw * scale + offset
    mask = band.GetMaskBand().ReadAsArray() != 0
    valid = mask & np.isfinite(heights)
    return ds.GetGeoTransform(), heights, valid


def read_obj(path):
    vertices, faces, comments = [], [], []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "#":
                comments.append(line[2:].rstrip("\n"))
            elif parts[0] == "v":
                vertices.append([float(p) for p in parts[1:4]])
            elif parts[0] == "f":
                faces.append([int(p.split("/")[0]) - 1 for p in parts[1:4]])
    return np.array(vertices, dtype=np.float64), np.array(faces, dtype=np.int64), comments


def main():
    raster, mesh = sys.argv[1], sys.argv[2]
    gt, heights, valid = read_raster(raster)
    rows, cols = heights.shape
    verts, faces, comments = read_obj(mesh)
    ox = oy = 0.0
    for c in comments:
        if c.startswith("origin "):
            ox, oy = (float(v) for v in c.split()[1:3])
    x = verts[:, 0] + ox
    y = verts[:, 1] + oy

    # Grid position of each vertex: the inverse of the cell-centre transform.
    det = gt[1] * gt[5] - gt[2] * gt[4]
    dx = x - (gt[0] + 0.5 * gt[1] + 0.5 * gt[2])
    dy = y - (gt[3] + 0.5 * gt[4] + 0.5 * gt[5])
    col = (gt[5] * dx - gt[2] * dy) / det
    row = (-gt[4] * dx + gt[1] * dy) / det
    ci, ri = np.rint(col).astype(np.int64), np.rint(row).astype(np.int64)
    off_grid = (np.abs(col - ci) > 1e-6) | (np.abs(row - ri) > 1e-6) | (ci < 0) | (ci >= cols) | (ri < 0) | (ri >= rows)
    ci, ri = np.clip(ci, 0, cols - 1), np.clip(ri, 0, rows - 1)
    # Exactly the map position the transform gives, as doubles.
    ex = gt[0] + ci * gt[1] + ri * gt[2] + 0.5 * gt[1] + 0.5 * gt[2]
    ey = gt[3] + ci * gt[4] + ri * gt[5] + 0.5 * gt[4] + 0.5 * gt[5]
    off_grid |= (np.abs(ex - x) > 1e-6 * max(1.0, abs(gt[1]) + abs(gt[2]))) | (
        np.abs(ey - y) > 1e-6 * max(1.0, abs(gt[4]) + abs(gt[5])))
    at = heights[ri, ci]
    has = valid[ri, ci]
    mismatch = has & (np.abs(verts[:, 2] - at) > 1e-4 * np.maximum(1.0, np.abs(at)))

    a, b, c = verts[faces[:, 0]], verts[faces[:, 1]], verts[faces[:, 2]]
    area2 = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])
    space = np.linalg.norm(np.cross(b - a, c - a), axis=1)
    vertical = np.abs(area2) <= 1e-9 * np.maximum(space, 1e-300)

    # Faces in grid indices, for the cells they cover.
    nodata_only = 0
    fi = np.stack([ci[faces], ri[faces]], axis=2)  # face, corner, (col, row)
    for f in fi:
        x0, x1 = f[:, 0].min(), f[:, 0].max()
        y0, y1 = f[:, 1].min(), f[:, 1].max()
        gx, gy = np.meshgrid(np.arange(x0, x1 + 1), np.arange(y0, y1 + 1))
        s = []
        for k in range(3):
            p, q = f[k], f[(k + 1) % 3]
            s.append((q[0] - p[0]) * (gy - p[1]) - (q[1] - p[1]) * (gx - p[0]))
        inside = ((s[0] >= 0) & (s[1] >= 0) & (s[2] >= 0)) | ((s[0] <= 0) & (s[1] <= 0) & (s[2] <= 0))
        for k in range(3):
            inside &= ~((gx == f[k][0]) & (gy == f[k][1]))
        if inside.any() and not valid[gy[inside], gx[inside]].any():
            nodata_only += 1

    # The surface at every valid cell's centre.
    tr = mtri.Triangulation(x, y, faces)
    interp = mtri.LinearTriInterpolator(tr, verts[:, 2])
    rr, cc = np.nonzero(valid)
    px = gt[0] + (cc + 0.5) * gt[1] + (rr + 0.5) * gt[2]
    py = gt[3] + (cc + 0.5) * gt[4] + (rr + 0.5) * gt[5]
    z = interp(px, py)
    covered = ~np.ma.getmaskarray(z)
    diff = np.asarray(z)[covered] - heights[rr, cc][covered]
    # Vertices are exact: a cell that is a vertex but lies on a hole's rim
    # counts as covered.
    vertex_cells = set(zip(ri[has].tolist(), ci[has].tolist()))
    uncovered = sum(1 for r, c in zip(rr[~covered].tolist(), cc[~covered].tolist()) if (r, c) not in vertex_cells)

    print(json.dumps({
        "vertices": int(len(verts)),
        "faces": int(len(faces)),
        "off_grid_vertices": int(off_grid.sum()),
        "height_mismatches": int(mismatch.sum()),
        "clockwise_faces": int((area2 <= 0).sum()),
        "vertical_faces": int(vertical.sum()),
        "nodata_only_faces": int(nodata_only),
        "valid_cells": int(valid.sum()),
        "uncovered_valid_cells": int(uncovered),
        "largest_error": float(np.abs(diff).max()) if diff.size else 0.0,
        "mean_error": float(diff.mean()) if diff.size else 0.0,
        "comments": comments,
    }))


if __name__ == "__main__":
    main()
