import os
from typing import NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import tiles as tiles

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
    @property
    def crs(self) -> str:
        """The CRS of the map coordinates as WKT; '' when there is none."""
    def to_map(self, transform: Sequence[float]) -> "Mesh":
        """A new Mesh in map coordinates under a GDAL-style 6-number geotransform."""
    def write(
        self,
        path: Union[str, os.PathLike],
        format: Optional[str] = None,
        *,
        normals: bool = False,
        uv: bool = False,
        drape: Optional[Union[str, os.PathLike]] = None,
        compress: bool = False,
        base: float = 0.0,
        z_scale: float = 1.0,
        origin: Union[None, str, Tuple[float, float]] = None,
        up: str = "z",
        title: Optional[str] = None,
    ) -> None:
        """Writes obj, glb, gltf, ply, stl or html as the command-line tool writes it."""

class Raster(NamedTuple):
    """A raster's band: float32 heights (NaN: no height), GDAL's geotransform, the CRS as WKT."""

    heights: npt.NDArray[np.float32]
    transform: Tuple[float, float, float, float, float, float]
    crs: str

def mesh(
    heights: npt.ArrayLike,
    tolerance: float = 10.0,
    max_points: Optional[int] = None,
    threads: Optional[int] = None,
    tile_size: int = 256,
    nodata: Optional[float] = None,
) -> Mesh:
    """Meshes a 2-D grid of heights (rows by columns) and returns a Mesh."""

def read_raster(path: Union[str, os.PathLike], band: int = 1) -> Raster:
    """Reads a raster's band through GDAL as the command-line tool reads it."""

def mesh_raster(
    path: Union[str, os.PathLike],
    tolerance: float = 10.0,
    max_points: Optional[int] = None,
    threads: Optional[int] = None,
    tile_size: int = 256,
    band: int = 1,
    to_crs: Optional[str] = None,
    driver: Optional[str] = None,
) -> Mesh:
    """Meshes a raster as the command-line tool does; the Mesh is in map coordinates."""
