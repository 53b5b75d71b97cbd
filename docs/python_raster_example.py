"""The raster walk-through of docs/python.md: a GeoTIFF read, meshed as the
command-line tool meshes it, and written as a compressed glb with normals
and as an HTML preview."""

import sys

import optiland


def main(dem, glb, html):
    raster = optiland.read_raster(dem)  # heights (NaN: nodata), GDAL's geotransform, the CRS as WKT
    print(raster.heights.shape, raster.transform)

    # The tool's `optiland DEM -o GLB --tolerance 1 --normals --compress`:
    mesh = optiland.mesh_raster(dem, tolerance=1.0)
    print(mesh)
    mesh.write(glb, normals=True, compress=True)  # and the CRS in a .prj beside it
    mesh.write(html)                              # opens in a browser from the disk
    return raster, mesh


if __name__ == "__main__":
    main(*sys.argv[1:4])
