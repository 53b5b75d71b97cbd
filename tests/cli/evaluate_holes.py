#!/usr/bin/env python3
"""Judges the holes of a mesh against the raster it was made from.

    evaluate_holes.py RASTER MESH [SOLID.stl]

MESH is an OBJ, a binary PLY or a binary STL in map coordinates (an OBJ's
or PLY's "origin X Y" comment, an STL header's "origin X Y 0" added back);
the raster is read with GDAL's Python bindings (band 1; a cell is valid
unless its mask, NaN or infinity says otherwise). Every vertex is taken back
to its grid point by the raster's geotransform; nothing of the tool's code
is used. A cell is deep in a hole when it and its eight neighbours are all
without a height; the outline's first ring is the cells without a height
next to one with. Prints one JSON object:

  faces                    faces in the mesh
  faces_over_deep_cells    faces that cover (inside or on an edge) a cell
                           deep in a hole
  centroid_over_nodata     faces whose centroid lies in a cell without height
  area_over_nodata         area of the faces over cells without height
  area_over_deep_cells     area of the faces over cells deep in a hole
  area_over_far_cells      area of the faces over cells without a valid
                           one within two cells
  nodata_area              area of the cells without height
  invented_vertices        vertices of faces at a cell without height
  uncovered_inner_cells    valid cells with only valid neighbours that no
                           face covers
Areas in the raster's square units, from 8 x 8 samples per cell. With
SOLID.stl (the same run's --base solid), also:
  solid_top_faces          the solid's facets with no corner on its bottom
  top_faces_only_in_one    faces of MESH or of that top not in the other
"""
import json
import re
import struct
import sys

import numpy as np
from osgeo import gdal

gdal.UseExceptions()


def read_raster(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    heights = band.ReadAsArray().astype(np.float64)
    valid = (band.GetMaskBand().ReadAsArray() != 0) & np.isfinite(heights)
    return ds.GetGeoTransform(), valid


def read_obj(path):
    verts, faces, origin = [], [], (0.0, 0.0)
    with open(path) as f:
        for line in f:
            p = line.split()
            if not p:
                continue
            if p[0] == "#" and len(p) >= 4 and p[1] == "origin":
                origin = (float(p[2]), float(p[3]))
            elif p[0] == "v":
                verts.append([float(v) for v in p[1:4]])
            elif p[0] == "f":
                faces.append([int(v.split("/")[0]) - 1 for v in p[1:4]])
    v = np.array(verts, dtype=np.float64).reshape(-1, 3)
    v[:, 0] += origin[0]
    v[:, 1] += origin[1]
    return v, np.array(faces, dtype=np.int64).reshape(-1, 3)


def read_ply(path):
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode()
    origin = (0.0, 0.0)
    m = re.search(r"^comment origin (\S+) (\S+)", header, re.M)
    if m:
        origin = (float(m.group(1)), float(m.group(2)))
    n = int(re.search(r"element vertex (\d+)", header).group(1))
    nf = int(re.search(r"element face (\d+)", header).group(1))
    normals = "property float nx" in header
    rec = np.dtype([("p", "<f8", 3)] + ([("n", "<f4", 3)] if normals else []))
    verts = np.frombuffer(data, rec, n, end)["p"].astype(np.float64)
    frec = np.dtype([("k", "u1"), ("i", "<u4", 3)])
    faces = np.frombuffer(data, frec, nf, end + n * rec.itemsize)["i"].astype(np.int64)
    verts[:, 0] += origin[0]
    verts[:, 1] += origin[1]
    return verts, faces


def read_stl(path):
    data = open(path, "rb").read()
    m = re.search(rb"origin (\S+) (\S+) ", data[:80])
    ox, oy = float(m.group(1)), float(m.group(2))
    count = struct.unpack_from("<I", data, 80)[0]
    rec = np.dtype([("n", "<f4", 3), ("c", "<f4", (3, 3)), ("a", "<u2")])
    c = np.frombuffer(data, rec, count, 84)["c"].astype(np.float64)
    c[:, :, 0] += ox
    c[:, :, 1] += oy
    return c  # facet, corner, xyz


def to_grid(gt, x, y):
    det = gt[1] * gt[5] - gt[2] * gt[4]
    dx = x - (gt[0] + 0.5 * gt[1] + 0.5 * gt[2])
    dy = y - (gt[3] + 0.5 * gt[4] + 0.5 * gt[5])
    col = (gt[5] * dx - gt[2] * dy) / det
    row = (-gt[4] * dx + gt[1] * dy) / det
    return np.rint(col).astype(np.int64), np.rint(row).astype(np.int64)


def grid_faces(path, gt):
    """Faces as (face, corner, (col, row)), and each corner's z."""
    if path.endswith(".stl"):
        c = read_stl(path)
        col, row = to_grid(gt, c[:, :, 0], c[:, :, 1])
        return np.stack([col, row], axis=2), c[:, :, 2]
    verts, faces = read_ply(path) if path.endswith(".ply") else read_obj(path)
    col, row = to_grid(gt, verts[:, 0], verts[:, 1])
    return np.stack([col[faces], row[faces]], axis=2), verts[faces, 2]


def face_key(f):
    return tuple(sorted(map(tuple, f.tolist())))


def main():
    raster, mesh = sys.argv[1], sys.argv[2]
    gt, valid = read_raster(raster)
    rows, cols = valid.shape
    padded = np.pad(~valid, 1, constant_values=True)
    deep = np.ones_like(valid)
    for dy in (0, 1, 2):
        for dx in (0, 1, 2):
            deep &= padded[dy:dy + rows, dx:dx + cols]
    # Cells farther still: no valid cell within two.
    padded2 = np.pad(~valid, 2, constant_values=True)
    far = np.ones_like(valid)
    for dy in range(5):
        for dx in range(5):
            far &= padded2[dy:dy + rows, dx:dx + cols]
    outside_valid = np.pad(~valid, 1, constant_values=False)
    near_nodata = np.zeros_like(valid)
    for dy in (0, 1, 2):
        for dx in (0, 1, 2):
            near_nodata |= outside_valid[dy:dy + rows, dx:dx + cols]
    cell_area = abs(gt[1] * gt[5] - gt[2] * gt[4])

    faces, _ = grid_faces(mesh, gt)
    covered = np.zeros_like(valid)
    over_deep = centroid_nodata = 0
    samples_nodata = samples_deep = samples_far = 0
    invented = set()
    k = 8
    for f in faces:
        x0, x1 = f[:, 0].min(), f[:, 0].max()
        y0, y1 = f[:, 1].min(), f[:, 1].max()

        def inside(px, py):
            s = [(f[(i + 1) % 3][0] - f[i][0]) * (py - f[i][1]) - (f[(i + 1) % 3][1] - f[i][1]) * (px - f[i][0])
                 for i in range(3)]
            return ((s[0] >= 0) & (s[1] >= 0) & (s[2] >= 0)) | ((s[0] <= 0) & (s[1] <= 0) & (s[2] <= 0))

        gx, gy = np.meshgrid(np.arange(x0, x1 + 1), np.arange(y0, y1 + 1))
        cells = inside(gx, gy)
        covered[gy[cells], gx[cells]] = True
        if deep[gy[cells], gx[cells]].any():
            over_deep += 1
        cx, cy = int(round(f[:, 0].mean())), int(round(f[:, 1].mean()))
        if not valid[cy, cx]:
            centroid_nodata += 1
        for c in f:
            if not valid[c[1], c[0]]:
                invented.add((int(c[0]), int(c[1])))
        # Sub-cell samples at the centres of a k x k split of each cell.
        off = (np.arange(k) + 0.5) / k - 0.5
        sx = (np.arange(x0, x1 + 1)[:, None] + off[None, :]).ravel()
        sy = (np.arange(y0, y1 + 1)[:, None] + off[None, :]).ravel()
        px, py = np.meshgrid(sx, sy)
        ins = inside(px, py)
        pc = np.clip(np.rint(px[ins]).astype(np.int64), 0, cols - 1)
        pr = np.clip(np.rint(py[ins]).astype(np.int64), 0, rows - 1)
        samples_nodata += int((~valid[pr, pc]).sum())
        samples_deep += int(deep[pr, pc].sum())
        samples_far += int(far[pr, pc].sum())
    report = {
        "faces": int(len(faces)),
        "faces_over_deep_cells": over_deep,
        "centroid_over_nodata": centroid_nodata,
        "area_over_nodata": samples_nodata * cell_area / (k * k),
        "area_over_deep_cells": samples_deep * cell_area / (k * k),
        "area_over_far_cells": samples_far * cell_area / (k * k),
        "nodata_area": float((~valid).sum()) * cell_area,
        "invented_vertices": len(invented),
        "uncovered_inner_cells": int((valid & ~near_nodata & ~covered).sum()),
    }
    if len(sys.argv) > 3:
        solid, z = grid_faces(sys.argv[3], gt)
        bottom = z.min()
        top = {face_key(f) for f, fz in zip(solid, z) if (fz > bottom).all()}
        surface = {face_key(f) for f in faces}
        report["solid_top_faces"] = len(top)
        report["top_faces_only_in_one"] = len(top ^ surface)
    print(json.dumps(report))


if __name__ == "__main__":
    main()
