#!/usr/bin/env python3
"""Decodes quantized-mesh-1.0 terrain tiles and judges them.

    quantized_mesh_check.py TILE --bounds W,S,E,N [--expect EXPECTED.txt]
    quantized_mesh_check.py --pyramid DIR

The decoder follows the format's public description (little-endian header
of 88 bytes; vertex count and zig-zag coded deltas of u, v and height;
16-bit indices up to 65536 vertices, else 32-bit ones aligned to 4 bytes;
high-water-mark coded triangles; the west, south, east and north edge
lists; extensions as an id byte, a 32-bit length and the data). A tile that
starts with gzip's magic is inflated first. Geometry is rebuilt on WGS84:
longitude and latitude interpolate the square in u and v, heights the
header's range in the quantized height.

A tile is judged (one JSON object on standard output):

  vertices, triangles, index_bits      counts and width of the indices
  gzip                                 the file was gzip-compressed
  trailing_bytes                       bytes after the last extension
                                       (negative: the data ran short)
  padding_ok                           the indices start aligned
  indices_out_of_range, clockwise_triangles
  edge_mismatches                      vertices in an edge list that are not
                                       on that edge, plus vertices on an edge
                                       missing from its list, all four lists
  edge_duplicates                      indices listed twice in one list
  height_range_ok                      the quantized heights reach 0 and
                                       32767 (or the range is below a
                                       micrometre), or reach 0 where the
                                       range is 32767 steps of a power of
                                       two from a multiple of it (heights
                                       quantized on a fixed step)
  sphere_excess                        largest distance of a vertex beyond
                                       the bounding sphere, metres
  centre_offset                        header centre to sphere centre, metres
  horizon_ratio                        largest magnitude a vertex needs of
                                       the occlusion point (scaled space),
                                       over the point's magnitude
  horizon_unbounded                    some vertex needs an infinite one
  horizon_magnitude                    the occlusion point's magnitude
  horizon_violations                   of sampled viewers that see no
                                       occlusion point, how many see a vertex
  extensions                           ids in order
  normals_angle                        largest angle (degrees) between a
                                       decoded normal and the area-weighted
                                       normal of its triangles in ECEF
  metadata                             the metadata extension's JSON text

With --expect (lines "bounds W S E N", "v U V HEIGHT" per vertex,
"t A B C" per triangle, "normals 0|1", "metadata TEXT"), also:

  vertex_set_mismatch                  the (u, v) of the vertices differ as
                                       a set
  triangle_mismatches                  triangles whose corners (u, v) differ
                                       from the expected triangle in the
                                       same place of the list
  height_error                         largest |decoded - expected| height,
                                       and height_step, one quantum of it
  extension_mismatch                   the extensions differ from those
                                       expected

--pyramid checks every DIR/z/x/y.terrain in the geographic TMS scheme (two
tiles at zoom 0) and sums up: tiles, and per check the worst tile, plus
layer_json_ok, availability_missing (tiles on disk not listed as
available), availability_extra (listed, not on disk) and
shared_edge_mismatches (neighbours of one zoom whose common edge does not
have the same vertices: same positions along it and the same decoded
heights, to the bit).
"""
import gzip
import json
import math
import os
import struct
import sys

import numpy as np

A = 6378137.0
F = 1.0 / 298.257223563
B = A * (1.0 - F)
E2 = F * (2.0 - F)
QMAX = 32767


def zigzag_decode(values):
    values = values.astype(np.int64)
    deltas = (values >> 1) ^ (-(values & 1))
    return np.cumsum(deltas)


def decode(data):
    tile = {"gzip": False}
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
        tile["gzip"] = True
    pos = 0

    def take(fmt, count=1):
        nonlocal pos
        size = struct.calcsize("<" + fmt) * count
        if pos + size > len(data):
            raise ValueError("the data ends at byte %d, inside a field at %d" % (len(data), pos))
        values = struct.unpack_from("<%d%s" % (count, fmt), data, pos)
        pos += size
        return values

    h = take("d", 3) + take("f", 2) + take("d", 4) + take("d", 3)
    tile["center"] = np.array(h[0:3])
    tile["min_height"], tile["max_height"] = h[3], h[4]
    tile["sphere_center"] = np.array(h[5:8])
    tile["sphere_radius"] = h[8]
    tile["occlusion"] = np.array(h[9:12])

    (n,) = take("I")
    tile["u"] = zigzag_decode(np.array(take("H", n)))
    tile["v"] = zigzag_decode(np.array(take("H", n)))
    tile["q"] = zigzag_decode(np.array(take("H", n)))
    wide = n > 65536
    kind = "I" if wide else "H"
    alignment = 4 if wide else 2
    tile["padding_ok"] = True
    if pos % alignment:
        pad = alignment - pos % alignment
        tile["padding_ok"] = data[pos:pos + pad] == b"\0" * pad
        pos += pad
    (triangle_count,) = take("I")
    codes = take(kind, 3 * triangle_count)
    indices = np.empty(len(codes), dtype=np.int64)
    highest = 0
    for i, code in enumerate(codes):
        indices[i] = highest - code
        if code == 0:
            highest += 1
    tile["triangles"] = indices.reshape(-1, 3)
    tile["index_bits"] = 32 if wide else 16
    for side in ("west", "south", "east", "north"):
        (count,) = take("I")
        tile[side] = list(take(kind, count))
    tile["extensions"] = []
    tile["normals"] = None
    tile["metadata"] = None
    while pos < len(data):
        (ext_id,) = take("B")
        (length,) = take("I")
        body = data[pos:pos + length]
        if len(body) < length:
            raise ValueError("extension %d runs past the end" % ext_id)
        pos += length
        tile["extensions"].append(ext_id)
        if ext_id == 1:
            tile["normals"] = np.frombuffer(body, dtype=np.uint8).reshape(-1, 2)
        elif ext_id == 4:
            (json_length,) = struct.unpack_from("<I", body, 0)
            tile["metadata"] = body[4:4 + json_length].decode("utf-8")
    tile["trailing_bytes"] = len(data) - pos
    return tile


def ecef(lon_deg, lat_deg, height):
    lon = np.radians(lon_deg)
    lat = np.radians(lat_deg)
    n = A / np.sqrt(1.0 - E2 * np.sin(lat) ** 2)
    return np.stack([(n + height) * np.cos(lat) * np.cos(lon), (n + height) * np.cos(lat) * np.sin(lon),
                     (n * (1.0 - E2) + height) * np.sin(lat)], axis=-1)


def geometry(tile, bounds):
    west, south, east, north = bounds
    lon = west + (east - west) * tile["u"] / QMAX
    lat = south + (north - south) * tile["v"] / QMAX
    lo, hi = float(tile["min_height"]), float(tile["max_height"])
    heights = lo + (hi - lo) * tile["q"] / QMAX
    return lon, lat, heights, ecef(lon, lat, heights)


def oct_decode(xy):
    x = xy[:, 0] / 255.0 * 2.0 - 1.0
    y = xy[:, 1] / 255.0 * 2.0 - 1.0
    z = 1.0 - np.abs(x) - np.abs(y)
    fold = z < 0
    ox = x.copy()
    x = np.where(fold, (1.0 - np.abs(y)) * np.where(ox >= 0, 1.0, -1.0), x)
    y = np.where(fold, (1.0 - np.abs(ox)) * np.where(y >= 0, 1.0, -1.0), y)
    n = np.stack([x, y, z], axis=-1)
    return n / np.linalg.norm(n, axis=1)[:, None]


def scaled(p):
    return p / np.array([A, A, B])


def needed_magnitudes(points, direction):
    """Per vertex, the least distance along `direction` (a unit vector in
    scaled space) of a point that cannot be hidden while the vertex is seen:
    1 / cos(alpha + beta), alpha the vertex's angle from the direction,
    beta = acos(1 / |vertex|) its horizon angle (vertices below the
    ellipsoid count as on it). Infinite where alpha + beta reaches 90
    degrees."""
    m = np.linalg.norm(points, axis=1)
    along = points / m[:, None]
    # Angles by atan2, which keeps their precision where arccos near 1
    # loses half the digits (a vertex close to the direction, or close to
    # the ellipsoid).
    alpha = np.arctan2(np.linalg.norm(np.cross(along, direction), axis=1), along @ direction)
    m1 = np.maximum(m, 1.0)
    beta = np.arctan2(np.sqrt((m1 - 1.0) * (m1 + 1.0)), 1.0)
    total = alpha + beta
    with np.errstate(divide="ignore"):
        return np.where(total < math.pi / 2, 1.0 / np.cos(total), np.inf)


def hidden(viewers, targets, margin=0.0):
    """viewers K x 3, targets N x 3, scaled space: K x N, true where the
    unit sphere hides the target from the viewer (behind the viewer's
    horizon plane and inside its horizon cone); `margin` makes the test
    stricter."""
    vh2 = np.sum(viewers ** 2, axis=1)[:, None] - 1.0
    result = np.empty((len(viewers), len(targets)), dtype=bool)
    for start in range(0, len(targets), 4096):  # blocks, to keep K x N x 3 small
        block = targets[start:start + 4096]
        vt = block[None, :, :] - viewers[:, None, :]
        vt_dot_vc = -np.einsum("knd,kd->kn", vt, viewers)
        vt2 = np.sum(vt ** 2, axis=2)
        result[:, start:start + len(block)] = (vt_dot_vc > vh2 + margin) & (vt_dot_vc * vt_dot_vc / vt2 > vh2 + margin)
    return result


def sample_viewers(direction, rng, count=400):
    """Viewers all round the globe, weighted towards the far side of the
    tile, from just above the ellipsoid to ten radii out."""
    dirs = rng.normal(size=(count, 3))
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    dirs[: count // 2] = -direction + 0.6 * dirs[: count // 2]
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    distances = 1.0 + np.exp(rng.uniform(math.log(1e-4), math.log(9.0), size=count))
    return dirs * distances[:, None]


def judge(tile, bounds):
    facts = {}
    n = len(tile["u"])
    tris = tile["triangles"]
    facts["vertices"] = n
    facts["triangles"] = len(tris)
    facts["index_bits"] = tile["index_bits"]
    facts["gzip"] = tile["gzip"]
    facts["trailing_bytes"] = tile["trailing_bytes"]
    facts["padding_ok"] = tile["padding_ok"]
    u, v = tile["u"], tile["v"]
    out = (tris < 0) | (tris >= n)
    facts["indices_out_of_range"] = int(out.sum())
    ok = tris[~out.any(axis=1)]
    a, b, c = ok[:, 0], ok[:, 1], ok[:, 2]
    area2 = (u[b] - u[a]) * (v[c] - v[a]) - (v[b] - v[a]) * (u[c] - u[a])
    facts["clockwise_triangles"] = int((area2 < 0).sum())

    mismatches = duplicates = 0
    for side, on_edge in (("west", u == 0), ("south", v == 0), ("east", u == QMAX), ("north", v == QMAX)):
        listed = [i for i in tile[side] if 0 <= i < n]
        mismatches += len(tile[side]) - len(listed)
        duplicates += len(listed) - len(set(listed))
        mismatches += len(set(listed) ^ set(np.nonzero(on_edge)[0].tolist()))
    facts["edge_mismatches"] = mismatches
    facts["edge_duplicates"] = duplicates
    q = tile["q"]
    # A range narrower than a micrometre (a float's rounding of heights
    # that are all but equal) need not be spanned.
    narrow = float(tile["max_height"]) - float(tile["min_height"]) <= 1e-6
    step = (float(tile["max_height"]) - float(tile["min_height"])) / QMAX
    fixed_step = step > 0 and math.frexp(step)[0] == 0.5 and float(tile["min_height"]) / step == round(
        float(tile["min_height"]) / step)
    facts["height_range_ok"] = bool((q.min() >= 0 and q.max() <= QMAX) and
                                    ((q.min() == 0 and q.max() == QMAX) or ((narrow or fixed_step) and q.min() == 0)))
    facts["min_height"] = float(tile["min_height"])
    facts["max_height"] = float(tile["max_height"])

    lon, lat, heights, p = geometry(tile, bounds)
    facts["sphere_excess"] = float(np.max(np.linalg.norm(p - tile["sphere_center"], axis=1)) - tile["sphere_radius"])
    facts["centre_offset"] = float(np.linalg.norm(tile["center"] - tile["sphere_center"]))

    occlusion = tile["occlusion"]
    magnitude = float(np.linalg.norm(occlusion))
    facts["horizon_magnitude"] = magnitude
    sp = scaled(p)
    needed = needed_magnitudes(sp, occlusion / magnitude) if magnitude > 0 else np.full(n, np.inf)
    facts["horizon_unbounded"] = bool(np.isinf(needed).any())
    facts["horizon_ratio"] = float(np.max(needed) / magnitude) if magnitude > 0 else float("inf")
    # Sampled viewers: none may see a vertex while the point is hidden.
    # Vertices below the ellipsoid count as on it; a hair of margin keeps
    # vertices exactly on a viewer's horizon out.
    rng = np.random.default_rng(7)
    viewers = sample_viewers(occlusion / max(magnitude, 1e-300), rng)
    lifted = sp / np.minimum(np.linalg.norm(sp, axis=1), 1.0)[:, None]
    point_hidden = hidden(viewers, occlusion[None, :])[:, 0]
    seen = ~hidden(viewers[point_hidden], lifted, margin=-1e-9)
    facts["horizon_violations"] = int(seen.any(axis=1).sum())
    facts["horizon_viewers_hidden"] = int(point_hidden.sum())

    facts["extensions"] = tile["extensions"]
    if tile["normals"] is not None and len(tile["normals"]) == n:
        normals = oct_decode(tile["normals"])
        face = np.cross(p[b] - p[a], p[c] - p[a])
        geometric = np.zeros((n, 3))
        for corner in (a, b, c):
            np.add.at(geometric, corner, face)
        length = np.linalg.norm(geometric, axis=1)
        used = length > 0
        geometric[used] /= length[used][:, None]
        cos = np.clip(np.sum(normals[used] * geometric[used], axis=1), -1.0, 1.0)
        facts["normals_angle"] = float(np.degrees(np.max(np.arccos(cos)))) if used.any() else 0.0
    elif tile["normals"] is not None:
        facts["normals_angle"] = 180.0
    facts["metadata"] = tile["metadata"]
    return facts, heights


def read_expected(path):
    expected = {"vertices": [], "triangles": [], "normals": False, "metadata": ""}
    with open(path) as f:
        for line in f:
            tag, _, rest = line.rstrip("\n").partition(" ")
            if tag == "bounds":
                expected["bounds"] = [float(x) for x in rest.split()]
            elif tag == "v":
                uu, vv, hh = rest.split()
                expected["vertices"].append((int(uu), int(vv), float(hh)))
            elif tag == "t":
                expected["triangles"].append(tuple(int(x) for x in rest.split()))
            elif tag == "normals":
                expected["normals"] = rest.strip() == "1"
            elif tag == "metadata":
                expected["metadata"] = rest
    return expected


def compare(tile, heights, expected, facts):
    ev = expected["vertices"]
    decoded_uv = sorted(zip(tile["u"].tolist(), tile["v"].tolist()))
    facts["vertex_set_mismatch"] = decoded_uv != sorted((x[0], x[1]) for x in ev)
    mismatched = 0
    worst = 0.0
    tris = tile["triangles"]
    n = len(tile["u"])
    if len(tris) != len(expected["triangles"]):
        mismatched = abs(len(tris) - len(expected["triangles"])) + min(len(tris), len(expected["triangles"]))
    else:
        for got, want in zip(tris.tolist(), expected["triangles"]):
            if any(not 0 <= i < n for i in got):
                mismatched += 1
                continue
            if any((int(tile["u"][g]), int(tile["v"][g])) != (ev[w][0], ev[w][1]) for g, w in zip(got, want)):
                mismatched += 1
                continue
            for g, w in zip(got, want):
                worst = max(worst, abs(float(heights[g]) - ev[w][2]))
    facts["triangle_mismatches"] = mismatched
    facts["height_error"] = worst
    facts["height_step"] = (float(tile["max_height"]) - float(tile["min_height"])) / QMAX
    want_ext = ([1] if expected["normals"] else []) + ([4] if expected["metadata"] else [])
    facts["extension_mismatch"] = tile["extensions"] != want_ext or (
        bool(expected["metadata"]) and tile["metadata"] != expected["metadata"])


def tile_bounds(z, x, y):
    size = 180.0 / (1 << z)
    return (-180.0 + x * size, -90.0 + y * size, -180.0 + (x + 1) * size, -90.0 + (y + 1) * size)


def check_pyramid(folder):
    summary = {"tiles": 0, "failures": []}
    worst = {"trailing_bytes": 0, "indices_out_of_range": 0, "clockwise_triangles": 0, "edge_mismatches": 0,
             "edge_duplicates": 0, "sphere_excess": -math.inf, "horizon_ratio": 0.0, "horizon_violations": 0,
             "normals_angle": 0.0}
    bad_padding = bad_range = 0
    unbounded = 0
    tiles = {}
    for z_name in sorted(os.listdir(folder)):
        z_path = os.path.join(folder, z_name)
        if not (z_name.isdigit() and os.path.isdir(z_path)):
            continue
        for x_name in sorted(os.listdir(z_path)):
            x_path = os.path.join(z_path, x_name)
            if not (x_name.isdigit() and os.path.isdir(x_path)):
                continue
            for y_file in sorted(os.listdir(x_path)):
                if not y_file.endswith(".terrain") or not y_file[:-8].isdigit():
                    continue
                z, x, y = int(z_name), int(x_name), int(y_file[:-8])
                bounds = tile_bounds(z, x, y)
                try:
                    with open(os.path.join(x_path, y_file), "rb") as f:
                        tile = decode(f.read())
                    facts, heights = judge(tile, bounds)
                except Exception as e:  # a tile that does not decode is a finding, not a crash
                    summary["failures"].append("%d/%d/%d: %s" % (z, x, y, e))
                    continue
                summary["tiles"] += 1
                tiles[(z, x, y)] = (tile, heights)
                for key in worst:
                    if key in facts:
                        value = abs(facts[key]) if key == "trailing_bytes" else facts[key]
                        if key in ("horizon_ratio", "horizon_violations") and facts["horizon_unbounded"]:
                            continue
                        worst[key] = max(worst[key], value)
                bad_padding += not facts["padding_ok"]
                bad_range += not facts["height_range_ok"]
                unbounded += facts["horizon_unbounded"]
    summary.update(worst)
    summary["bad_padding"] = bad_padding
    summary["bad_height_range"] = bad_range
    summary["horizon_unbounded_tiles"] = unbounded

    shared = 0
    for (z, x, y), (tile, heights) in tiles.items():
        for dx, dy, mine, theirs, along in ((1, 0, "east", "west", "v"), (0, 1, "north", "south", "u")):
            other = tiles.get((z, x + dx, y + dy))
            if other is None:
                continue
            tile_b, heights_b = other
            a = sorted((int(tile[along][i]), float(heights[i])) for i in tile[mine])
            b = sorted((int(tile_b[along][i]), float(heights_b[i])) for i in tile_b[theirs])
            if a != b:
                shared += 1
    summary["shared_edge_mismatches"] = shared

    layer_path = os.path.join(folder, "layer.json")
    summary["layer_json_ok"] = False
    try:
        with open(layer_path) as f:
            layer = json.load(f)
        listed = set()
        for z, rects in enumerate(layer.get("available", [])):
            for r in rects:
                for x in range(r["startX"], r["endX"] + 1):
                    for y in range(r["startY"], r["endY"] + 1):
                        listed.add((z, x, y))
        on_disk = set(tiles)
        summary["availability_missing"] = len(on_disk - listed)
        summary["availability_extra"] = len(listed - on_disk)
        summary["layer_json_ok"] = (layer.get("format") == "quantized-mesh-1.0" and layer.get("scheme") == "tms"
                                    and layer.get("projection") == "EPSG:4326")
    except (OSError, ValueError, KeyError, TypeError) as e:
        summary["failures"].append("layer.json: %s" % e)
    return summary


def main(argv):
    if len(argv) >= 2 and argv[0] == "--pyramid":
        print(json.dumps(check_pyramid(argv[1]), indent=1))
        return 0
    if len(argv) < 3 or argv[1] != "--bounds":
        print(__doc__, file=sys.stderr)
        return 1
    bounds = [float(x) for x in argv[2].split(",")]
    with open(argv[0], "rb") as f:
        tile = decode(f.read())
    facts, heights = judge(tile, bounds)
    if len(argv) >= 5 and argv[3] == "--expect":
        compare(tile, heights, read_expected(argv[4]), facts)
    print(json.dumps(facts, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
