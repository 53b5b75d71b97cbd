#!/usr/bin/python3
"""Writes the seeds of the PGM fuzz targets into tests/fuzz/corpus.

pgm_fuzz and handoff_fuzz read by the engine's rules (the hand-off file's
shape, text and raw samples of one, two and four bytes, least significant
byte first); pgm_input_fuzz by the Netpbm rules (comments, CR LF, raw
samples of one and two bytes, most significant byte first).

With --large FOLDER it writes instead, into FOLDER, two hand-off seeds of
more than the 64 KiB block that the hand-off file is read in (kept out of
the repository for their size).
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def shorts(values, order):
    return b"".join(struct.pack(order + "H", v) for v in values)


ENGINE = {
    "handoff-text": b"P2\n3 2\n1010\n0 5 10 3 7 1 ",
    "text-bytes": b"P2 3 2 255\n1 2 3\n4 5 300\n",
    "text-words": b"P2\n2 2\n70000\n65536 1 2 69999 ",
    "text-numbers": b"P2 2 2 255\n-1 1.5 1e3 7\n",
    "raw-bytes": b"P5\n3 2\n255\n" + bytes([1, 2, 3, 4, 5, 200]),
    "raw-shorts": b"P5 2 2 65535\n" + shorts([0x1234, 1, 65535, 300], "<"),
    "raw-words": b"P5 2 1 70000\n" + struct.pack("<II", 0x84030201, 69999),
}

NETPBM = {
    "text-comments": b"P2\n# made by hand\n3 2\n# the largest grey\n255\n1 2 3\n4 5 255\n",
    "text-crlf": b"P2\r\n4 1\r\n65535\r\n0 1 65535 300\r\n",
    "raw-bytes": b"P5\n3 2\n255\n" + bytes([0, 1, 2, 3, 254, 255]),
    "raw-shorts": b"P5 2 2 1000\n" + shorts([0, 1000, 256, 999], ">"),
    "raw-maxval-1": b"P5 4 1 1\n" + bytes([0, 1, 1, 0]),
    "raw-comment": b"P5\n#c\n2 1 255\n\x07\x09",
}


def large():
    # 300 x 230 raw bytes, and text samples that run past the first block.
    raw = b"P5 300 230 255\n" + bytes((x * 7 + y * 13) & 0xFF for y in range(230) for x in range(300))
    text = b"P2\n200 100\n4999\n" + b"".join(b"%d " % ((i * 37) % 4999) for i in range(200 * 100))
    return {"large-raw": raw, "large-text": text}


def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--large":
        write(sys.argv[2], large())
        return
    corpus = os.path.join(HERE, "corpus")
    write(os.path.join(corpus, "pgm_fuzz"), ENGINE)
    write(os.path.join(corpus, "handoff_fuzz"), ENGINE)
    write(os.path.join(corpus, "pgm_input_fuzz"), NETPBM)


if __name__ == "__main__":
    main()
