"""Many small calls keep the process's memory flat: meshes, their arrays
and failures are all freed."""

import os

import numpy as np

import optiland
from conftest import hills


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_ten_thousand_calls_do_not_grow_the_process():
    grid = hills(17, 19, noise=3.0).astype(np.float32)
    masked = np.ma.masked_greater(grid, 150)

    def calls(n):
        for k in range(n):
            m = optiland.mesh(masked if k % 2 else grid, tolerance=0.5, threads=1)
            m.to_map((0.0, 1.0, 0.0, 0.0, 0.0, -1.0)).vertices.sum()
            if k % 10 == 0:
                try:
                    optiland.mesh(grid, tolerance=-1.0)
                except ValueError:
                    pass

    calls(1000)
    before = resident_bytes()
    calls(10000)
    grown = resident_bytes() - before
    # A leaked mesh of this grid is a few kilobytes: 10,000 of them would
    # be tens of megabytes.
    assert grown < 1 << 20, grown
