#!/usr/bin/env python3
"""Judges a mesh that the tool reprojected against the raster it was made from.

    check_reprojection.py SOURCE MESH.obj|MESH.glb

The mesh's CRS is the one it names (the OBJ's "# CRS EPSG:n" comment, the
glTF's asset.extras.crs); the source raster is read with GDAL's Python
bindings, and its cells are carried into the mesh's CRS with OGR's own
coordinate transformation: nothing of the tool's code or of its warped
raster is used. Prints one JSON object:

  epsg                  the mesh's CRS
  footprint             [min x, min y, max x, max y] of the source's outline
                        (its outer cell edges, 64 points a side) in that CRS
  extent                the same of the mesh's vertices
  height_range          [lowest, highest] z of the vertices
  vertex_error          largest |z - the source's bilinear height| at the
                        vertices whose four source cells have heights
  surface_error         largest |mesh - height| at the source's valid cells
                        whose 3 x 3 neighbours all have heights, where a
                        face covers them (every `stride`-th row and column)
  uncovered_cells       such cells that no face covers, one cell in from the
                        outline
  covered_hole_cells    source cells without a height, whose 5 x 5
                        neighbours have none either, that a face covers
  checked_cells         the cells the two figures above looked at
"""
import json
import math
import re
import struct
import sys

import numpy as np
from matplotlib import tri as mtri
from osgeo import gdal, osr

gdal.UseExceptions()


def read_source(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    heights = band.ReadAsArray().astype(np.float64) * (band.GetScale() or 1.0) + (band.GetOffset() or 0.0)
    valid = (band.GetMaskBand().ReadAsArray() != 0) & np.isfinite(heights)
    return ds.GetGeoTransform(), ds.GetSpatialRef(), heights, valid


def read_obj(path):
    vertices, faces, epsg, origin = [], [], None, (0.0, 0.0)
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "#":
                m = re.match(r"# CRS EPSG:(\d+)", line)
                if m:
                    epsg = int(m.group(1))
                if len(parts) >= 4 and parts[1] == "origin":
                    origin = (float(parts[2]), float(parts[3]))
            elif parts[0] == "v":
                vertices.append([float(p) for p in parts[1:4]])
            elif parts[0] == "f":
                faces.append([int(p.split("/")[0]) - 1 for p in parts[1:4]])
    v = np.array(vertices, dtype=np.float64)
    v[:, 0] += origin[0]
    v[:, 1] += origin[1]
    return v, np.array(faces, dtype=np.int64), epsg


def read_glb(path):
    data = open(path, "rb").read()
    json_length = struct.unpack_from("<I", data, 12)[0]
    gltf = json.loads(data[20:20 + json_length])
    binary = data[20 + json_length + 8:]
    m = re.match(r"EPSG:(\d+)", gltf["asset"]["extras"]["crs"])
    epsg = int(m.group(1)) if m else None

    def accessor(index, dtype, width):
        a = gltf["accessors"][index]
        view = gltf["bufferViews"][a["bufferView"]]
        start = view.get("byteOffset", 0) + a.get("byteOffset", 0)
        return np.frombuffer(binary, dtype=dtype, count=a["count"] * width, offset=start).reshape(-1, width)

    primitive = gltf["meshes"][0]["primitives"][0]
    positions = accessor(primitive["attributes"]["POSITION"], np.float32, 3).astype(np.float64)
    kind = gltf["accessors"][primitive["indices"]]["componentType"]
    faces = accessor(primitive["indices"], np.uint32 if kind == 5125 else np.uint16, 1).reshape(-1, 3).astype(np.int64)
    t = gltf["nodes"][0].get("translation", [0.0, 0.0, 0.0])
    # y up: x east, y the height, z south.
    v = np.column_stack([positions[:, 0] + t[0], -(positions[:, 2] + t[2]), positions[:, 1] + t[1]])
    return v, faces, epsg


def bilinear(heights, valid, col, row):
    """The source's bilinear height at fractional cell (col, row) of cell centres; NaN
    unless the four cells around have heights."""
    c0 = np.floor(col).astype(np.int64)
    r0 = np.floor(row).astype(np.int64)
    rows, cols = heights.shape
    inside = (c0 >= 0) & (r0 >= 0) & (c0 + 1 < cols) & (r0 + 1 < rows)
    out = np.full(col.shape, np.nan)
    c0i, r0i = c0[inside], r0[inside]
    fc, fr = col[inside] - c0i, row[inside] - r0i
    ok = valid[r0i, c0i] & valid[r0i, c0i + 1] & valid[r0i + 1, c0i] & valid[r0i + 1, c0i + 1]
    z = (heights[r0i, c0i] * (1 - fc) * (1 - fr) + heights[r0i, c0i + 1] * fc * (1 - fr) +
         heights[r0i + 1, c0i] * (1 - fc) * fr + heights[r0i + 1, c0i + 1] * fc * fr)
    out[inside] = np.where(ok, z, np.nan)
    return out


def main():
    source, mesh = sys.argv[1], sys.argv[2]
    gt, source_srs, heights, valid = read_source(source)
    rows, cols = heights.shape
    verts, faces, epsg = read_glb(mesh) if mesh.endswith(".glb") else read_obj(mesh)
    target = osr.SpatialReference()
    target.ImportFromEPSG(epsg)
    for srs in (source_srs, target):
        srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    forward = osr.CoordinateTransformation(source_srs, target)
    backward = osr.CoordinateTransformation(target, source_srs)

    def to_target(col, row):  # fractional pixel coordinates (edges at integers)
        x = gt[0] + col * gt[1] + row * gt[2]
        y = gt[3] + col * gt[4] + row * gt[5]
        pts = np.array(forward.TransformPoints(np.column_stack([x, y])))
        return pts[:, 0], pts[:, 1]

    # The outline: the outer edges of the source's cells.
    s = np.linspace(0.0, 1.0, 65)
    edge_col = np.concatenate([s * cols, np.full(65, cols), s * cols, np.zeros(65)])
    edge_row = np.concatenate([np.zeros(65), s * rows, np.full(65, rows), s * rows])
    ex, ey = to_target(edge_col, edge_row)
    footprint = [ex.min(), ey.min(), ex.max(), ey.max()]

    # Each vertex against the source's own bilinear height there.
    back = np.array(backward.TransformPoints(verts[:, :2]))
    det = gt[1] * gt[5] - gt[2] * gt[4]
    dx, dy = back[:, 0] - gt[0], back[:, 1] - gt[3]
    vcol = (gt[5] * dx - gt[2] * dy) / det - 0.5
    vrow = (-gt[4] * dx + gt[1] * dy) / det - 0.5
    expected = bilinear(heights, valid, vcol, vrow)
    known = np.isfinite(expected)
    vertex_error = float(np.max(np.abs(verts[known, 2] - expected[known]))) if known.any() else None

    # The mesh at the source's cell centres.
    stride = max(1, int(math.ceil(math.sqrt(rows * cols / 250000.0))))
    rr, cc = np.mgrid[0:rows:stride, 0:cols:stride]
    rr, cc = rr.ravel(), cc.ravel()
    px, py = to_target(cc + 0.5, rr + 0.5)
    triangulation = mtri.Triangulation(verts[:, 0], verts[:, 1], faces)
    surface = np.ma.filled(mtri.LinearTriInterpolator(triangulation, verts[:, 2])(px, py), np.nan)

    def all_valid(radius):
        padded = np.pad(valid, radius, constant_values=False)
        ok = np.ones_like(valid)
        for a in range(2 * radius + 1):
            for b in range(2 * radius + 1):
                ok &= padded[a:a + rows, b:b + cols]
        return ok

    def none_valid(radius):
        padded = np.pad(valid, radius, constant_values=True)
        none = np.ones_like(valid)
        for a in range(2 * radius + 1):
            for b in range(2 * radius + 1):
                none &= ~padded[a:a + rows, b:b + cols]
        return none

    solid = all_valid(1)[rr, cc]
    hole = none_valid(2)[rr, cc]
    covered = np.isfinite(surface)
    judged = solid & covered
    surface_error = float(np.max(np.abs(surface[judged] - heights[rr, cc][judged]))) if judged.any() else None
    print(json.dumps({
        "epsg": epsg,
        "footprint": footprint,
        "extent": [float(verts[:, 0].min()), float(verts[:, 1].min()), float(verts[:, 0].max()),
                   float(verts[:, 1].max())],
        "height_range": [float(verts[:, 2].min()), float(verts[:, 2].max())],
        "vertex_error": vertex_error,
        "surface_error": surface_error,
        "uncovered_cells": int(np.sum(solid & ~covered)),
        "covered_hole_cells": int(np.sum(hole & covered)),
        "checked_cells": int(rr.size),
    }))


if __name__ == "__main__":
    main()
