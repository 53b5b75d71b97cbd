"""The walk-through's script of docs/python.md runs and draws its picture."""

import runpy

import matplotlib.image

from conftest import ROOT


def test_the_walk_through_draws_the_mesh(tmp_path):
    example = runpy.run_path(str(ROOT / "docs" / "python_example.py"))
    png = tmp_path / "mesh.png"
    m = example["main"](str(png))
    assert m.tolerance_met and 200 < m.points < 20000
    picture = matplotlib.image.imread(str(png))
    assert picture.shape[0] > 400 and picture.shape[1] > 400
    # Colour, not a blank page: many distinct colours of the terrain map.
    assert len({tuple(p) for p in (picture[::7, ::7, :3] * 255).astype(int).reshape(-1, 3)}) > 100
