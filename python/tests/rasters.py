"""Small rasters written with GDAL for the tests of the raster functions:
a north-up UTM grid, the same with a hole of nodata, a grid in degrees
(which the tool reprojects to UTM) and a PGM."""

import numpy as np

from conftest import hills


def write_tif(path, heights, transform, epsg=None, nodata=None):
    from osgeo import gdal, osr

    rows, columns = heights.shape
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), columns, rows, 1, gdal.GDT_Float32)
    dataset.SetGeoTransform(transform)
    if epsg is not None:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(epsg)
        dataset.SetProjection(srs.ExportToWkt())
    band = dataset.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(heights)
    dataset = None
    return path


def terrain(rows=157, columns=181):
    return (hills(rows, columns, noise=4.0) + np.random.default_rng(3).uniform(0, 1, (rows, columns))).astype(
        np.float32)


def make_rasters(folder):
    """name -> path of each fixture raster in `folder`."""
    z = terrain()
    holed = z.copy()
    holed[40:70, 60:95] = -9999.0
    holed[0:12, 0:9] = -9999.0  # a corner without heights
    pgm = folder / "grid.pgm"
    grey = np.round(terrain(97, 113) * 50).astype(">u2")
    pgm.write_bytes(b"P5\n113 97\n65535\n" + grey.tobytes())
    return {
        "utm": write_tif(folder / "utm.tif", z, (500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0), 32611),
        "holes": write_tif(folder / "holes.tif", holed, (500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0), 32611,
                           nodata=-9999.0),
        "degrees": write_tif(folder / "degrees.tif", z, (-117.2, 0.0003, 0.0, 34.1, 0.0, -0.0003), 4326),
        "pgm": pgm,
    }
