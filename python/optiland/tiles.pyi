import dataclasses
import os
from typing import Callable, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import Mesh

HIGHEST_ZOOM: int

class Layer(NamedTuple):
    """The layer.json written: its path, the tiles it lists and their zooms."""

    path: str
    tiles: int
    zooms: Tuple[int, int]

@dataclasses.dataclass(frozen=True)
class BuildResult:
    """The figures of a build, those the tool's summary line prints."""

    tiles_written: int
    zooms: Tuple[int, int]
    candidates: int
    share: int
    triangles: int
    plain_bytes: int
    gzip_bytes: int
    seconds: float
    threads: int
    layer: Optional[Layer]
    shard_list: Optional[str]
    notes: Tuple[str, ...]

def build(
    raster: Union[str, os.PathLike],
    outdir: Union[str, os.PathLike],
    zoom: Tuple[int, Optional[int]] = (0, None),
    shard: Optional[Tuple[int, int]] = None,
    threads: Optional[int] = None,
    normals: bool = False,
    tolerance: Optional[float] = None,
    outside_height: float = 0.0,
    overwrite: bool = False,
    oversample: bool = False,
    progress: Optional[Callable[[int, int], object]] = None,
    *,
    driver: Optional[str] = None,
) -> BuildResult:
    """Builds the pyramid of terrain tiles as `optiland tiles` does (the same bytes)."""

def merge_layer(outdir: Union[str, os.PathLike]) -> Layer:
    """Writes outdir/layer.json of the shards' tiles, as `optiland tiles --merge-layer`."""

def encode(
    mesh: Mesh,
    bounds: Tuple[float, float, float, float],
    *,
    normals: bool = False,
    height_step: Optional[float] = None,
    metadata: Optional[str] = None,
    gzip: bool = True,
) -> bytes:
    """One tile's bytes (gzip by default) of a Mesh in grid coordinates whose grid spans the square."""

class TileHeader(NamedTuple):
    """A tile's 88-byte header."""

    centre: Tuple[float, float, float]
    min_height: float
    max_height: float
    sphere_centre: Tuple[float, float, float]
    sphere_radius: float
    horizon_occlusion: Tuple[float, float, float]

class Edges(NamedTuple):
    """The vertex indices of each side's edge list."""

    west: npt.NDArray[np.uint32]
    south: npt.NDArray[np.uint32]
    east: npt.NDArray[np.uint32]
    north: npt.NDArray[np.uint32]

@dataclasses.dataclass(frozen=True, eq=False)
class Tile:
    """One tile decoded."""

    header: TileHeader
    u: npt.NDArray[np.uint16]
    v: npt.NDArray[np.uint16]
    height_codes: npt.NDArray[np.uint16]
    heights: npt.NDArray[np.float64]
    vertices: npt.NDArray[np.float64]
    triangles: npt.NDArray[np.uint32]
    edges: Edges
    index_bits: int
    extensions: Tuple[Tuple[int, bytes], ...]
    normals: Optional[npt.NDArray[np.float64]]
    metadata: Optional[str]

def decode(
    data: Union[bytes, bytearray, memoryview, npt.NDArray[np.uint8]],
    bounds: Optional[Tuple[float, float, float, float]] = None,
    *,
    gzip: Optional[bool] = None,
    max_plain_bytes: int = ...,
) -> Tile:
    """Decodes one quantized-mesh tile, raw or gzip-compressed."""
