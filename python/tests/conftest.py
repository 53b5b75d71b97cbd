"""Shared grids and helpers of the Python package's tests."""

import os
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def hills(rows, columns, noise=0.0, seed=1):
    """Whole-metre hills between about 40 and 220 (every sample type holds
    them exactly), with optional noise of that many metres."""
    r, c = np.mgrid[0:rows, 0:columns]
    z = 130.0 + 80.0 * np.sin(c / 17.0) * np.cos(r / 23.0) + 0.1 * c
    if noise:
        z = z + np.random.default_rng(seed).uniform(-noise, noise, z.shape)
    return np.round(z)


def face_set(mesh):
    """The triangles as grid corners, each starting at its smallest corner
    with the orientation kept: comparable whatever the numbering."""
    corners = [tuple(int(v) for v in xy) for xy in mesh.vertices[:, :2]]
    out = set()
    for a, b, c in mesh.triangles.tolist():
        t = (corners[a], corners[b], corners[c])
        k = t.index(min(t))
        out.add(t[k:] + t[:k])
    return out


def signed_areas(mesh):
    v = mesh.vertices
    a, b, c = (v[mesh.triangles[:, i], :2] for i in range(3))
    return (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])


@pytest.fixture(scope="session")
def tool():
    """The built command-line tool (OPTILAND_BINARY, or build/release's)."""
    path = pathlib.Path(os.environ.get("OPTILAND_BINARY", ROOT / "build" / "release" / "optiland"))
    if not path.is_file():
        pytest.skip(f"the command-line tool is not built: {path}")
    return path
