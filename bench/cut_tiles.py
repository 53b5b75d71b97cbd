#!/usr/bin/python3
"""Cuts a PGM height field into tiles of SIDE x SIDE points that share their
edges (neighbours overlap by one row or column), written as binary PGM
files TILES_DIR/tile_ROW_COL.pgm.

    cut_tiles.py INPUT.pgm SIDE TILES_DIR
"""
import os
import sys

import numpy


def read_pgm(path):
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    body = data[at + 1:]
    if magic == b"P2":
        samples = numpy.array(body.split(), dtype=numpy.uint32)
    else:
        samples = numpy.frombuffer(body, dtype=">u2" if maxval > 255 else numpy.uint8).astype(numpy.uint32)
    return samples[: width * height].reshape(height, width), maxval


def main():
    source, side, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    heights, maxval = read_pgm(source)
    rows, columns = heights.shape
    os.makedirs(folder, exist_ok=True)
    step = side - 1
    for r in range((rows - 1) // step):
        for c in range((columns - 1) // step):
            tile = heights[r * step:r * step + side, c * step:c * step + side]
            wide = maxval > 255
            with open(os.path.join(folder, f"tile_{r:02d}_{c:02d}.pgm"), "wb") as f:
                f.write(b"P5\n%d %d\n%d\n" % (side, side, maxval))
                f.write(tile.astype(">u2" if wide else numpy.uint8).tobytes())


main()
