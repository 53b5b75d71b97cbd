"""Bad input is a Python exception with a message that says what is wrong,
never a crash; a grid that cannot fit is refused before it is allocated."""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import optiland

GOOD = np.arange(64.0).reshape(8, 8)

CASES = [
    # (what, call, exception, words of the message)
    ("1-D", lambda: optiland.mesh(np.zeros(16)), ValueError, "2-D array"),
    ("3-D", lambda: optiland.mesh(np.zeros((4, 4, 2))), ValueError, "2-D array"),
    ("one row", lambda: optiland.mesh(np.zeros((1, 9))), ValueError, "at least 2 x 2"),
    ("one column", lambda: optiland.mesh(np.zeros((9, 1))), ValueError, "at least 2 x 2"),
    ("empty", lambda: optiland.mesh(np.zeros((0, 0))), ValueError, "at least 2 x 2"),
    ("objects", lambda: optiland.mesh(np.full((4, 4), None, dtype=object)), TypeError, "dtype object"),
    ("int64", lambda: optiland.mesh(np.zeros((4, 4), np.int64)), TypeError, "dtype int64"),
    ("complex", lambda: optiland.mesh(np.zeros((4, 4), complex)), TypeError, "complex128"),
    ("big-endian", lambda: optiland.mesh(np.zeros((4, 4), ">f4")), TypeError, "byte order"),
    ("all NaN", lambda: optiland.mesh(np.full((5, 6), np.nan)), ValueError, "no cell of the grid has a height"),
    ("all masked", lambda: optiland.mesh(np.ma.masked_all((5, 6))), ValueError, "no cell of the grid has a height"),
    ("all nodata", lambda: optiland.mesh(np.full((5, 6), 7, np.int16), nodata=7), ValueError, "no cell"),
    ("negative tolerance", lambda: optiland.mesh(GOOD, tolerance=-1.0), ValueError, "tolerance"),
    ("NaN tolerance", lambda: optiland.mesh(GOOD, tolerance=float("nan")), ValueError, "tolerance"),
    ("tolerance text", lambda: optiland.mesh(GOOD, tolerance="1"), TypeError, "tolerance"),
    ("max_points 3", lambda: optiland.mesh(GOOD, max_points=3), ValueError, "max_points=3"),
    ("max_points -1", lambda: optiland.mesh(GOOD, max_points=-1), ValueError, "max_points=-1"),
    ("threads 0", lambda: optiland.mesh(GOOD, threads=0), ValueError, "threads=0"),
    ("tile_size 8", lambda: optiland.mesh(GOOD, threads=2, tile_size=8), ValueError, "tile size 8"),
    ("nodata NaN", lambda: optiland.mesh(GOOD, nodata=float("nan")), ValueError, "nodata"),
    ("transform of 5", lambda: optiland.mesh(GOOD).to_map((0, 1, 0, 0, 1)), ValueError, "6 numbers"),
    ("flat transform", lambda: optiland.mesh(GOOD).to_map((0, 1, 1, 0, 1, 1)), ValueError, "determinant"),
    ("infinite transform", lambda: optiland.mesh(GOOD).to_map((0, np.inf, 0, 0, 0, 1)), ValueError, "finite"),
    ("no constructor", lambda: optiland.Mesh(), TypeError, "constructor"),
]


@pytest.mark.parametrize("call, exception, words", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_input_raises(call, exception, words):
    with pytest.raises(exception) as raised:
        call()
    assert words in str(raised.value)


def test_a_grid_larger_than_the_memory_left_is_refused_before_it_is_allocated():
    # In a process whose address space is capped at what it holds plus
    # 512 MiB, a 30000 x 30000 grid of bytes (zeros that the kernel hands
    # out only when touched) and its mesh cannot fit: the refusal comes
    # before anything of that size is allocated (its float map alone would
    # fail to allocate and show as a different message).
    script = textwrap.dedent(
        """
        import resource, numpy as np, optiland
        grid = np.zeros((30000, 30000), np.uint8)
        pages = int(open("/proc/self/statm").read().split()[0])
        cap = pages * resource.getpagesize() + (512 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        try:
            optiland.mesh(grid, threads=1)
        except MemoryError as e:
            print("MemoryError:", e)
        # The process goes on meshing (a plane: its 4 corners).
        print(optiland.mesh(np.arange(16.0).reshape(4, 4), tolerance=0.0, threads=1).points)
        """
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "MemoryError: a 30000 x 30000 grid and its mesh need more memory than the process has left",
        "4",
    ], run.stdout
