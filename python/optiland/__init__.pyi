from typing import Optional, Sequence

import numpy as np
import numpy.typing as npt

__version__: str

class Mesh:
    """A triangle mesh of a height grid, as mesh() returns it."""

    @property
    def vertices(self) -> npt.NDArray[np.float64]:
        """(n, 3): column, row, height per vertex (x, y, height after to_map)."""
    @property
    def triangles(self) -> npt.NDArray[np.uint32]:
        """(m, 3): vertex indices, counter-clockwise in (x, y)."""
    @property
    def points(self) -> int:
        """The number of vertices."""
    @property
    def largest_error(self) -> float:
        """The largest distance of a cell's height from the mesh."""
    @property
    def tolerance(self) -> float:
        """The tolerance asked for."""
    @property
    def tolerance_met(self) -> bool:
        """Whether largest_error is within the tolerance."""
    def to_map(self, transform: Sequence[float]) -> "Mesh":
        """A new Mesh in map coordinates under a GDAL-style 6-number geotransform."""

def mesh(
    heights: npt.ArrayLike,
    tolerance: float = 10.0,
    max_points: Optional[int] = None,
    threads: Optional[int] = None,
    tile_size: int = 256,
    nodata: Optional[float] = None,
) -> Mesh:
    """Meshes a 2-D grid of heights (rows by columns) and returns a Mesh."""
