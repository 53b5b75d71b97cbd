// The raster read onto the tiles' samples: what every tile needs to know of
// it (RasterFacts), and one thread's view of it (TileReader), which warps
// band 1 onto a zoom's lattice of samples by GDAL's warper (bilinear, exact
// transform, a fixed resampling scale), so that a sample's height depends
// on its coordinates alone, whichever warp holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "raster/GdalInput.h"
#include "tiles/TilingScheme.h"

using Dataset = std::unique_ptr<GDALDataset, DatasetCloser>;

// What every tile needs to know of the raster, the same in every run.
struct RasterFacts {
    double west = 0, south = 0, east = 0, north = 0; // bounds in degrees
    double resolution = 0;                          // degrees per cell, as GDAL suggests for a warp
    double scale = 1, offset = 0;                   // band 1: height = value * scale + offset
    bool has_nodata = false;
    double nodata = 0;
    // The height of a tile corner with no valid sample on any side that
    // meets there: the raster's lowest height.
    double fill = 0;
    double highest = 0; // the raster's highest height
    int width = 0, height = 0; // the raster's cells
    // The height of every sample outside the raster (its pixel beyond the
    // raster's cells, or not reached by the transformation) farther than
    // the apron (kApronSlope) from it: on the ellipsoid by default.
    double outside_height = 0;
    double cell_metres = 1; // about, for the apron's width
};

// The step that a zoom's tiles quantize their heights on, the same for
// every tile of the zoom so that neighbours decode the heights of their
// common side alike: the largest power of two no greater than a tenth of
// the zoom's tolerance and no greater than a metre (coarse zooms keep their
// heights to the metre, for a few bytes more), or the least one coarser
// than that which still spans the raster's heights in 32766 steps (every
// tile's heights lie within the raster's, and rounding to the step may take
// one more) and leaves the header's bounds exact as floats.
double height_step(double tolerance, const RasterFacts& facts);

// WGS84 longitude and latitude (EPSG:4326, traditional axis order) as WKT.
std::string wgs84_wkt();

// GDAL's transformer from a dataset's grid to the coordinates of `wkt`.
struct TransformerDeleter {
    void operator()(void* t) const;
};
using Transformer = std::unique_ptr<void, TransformerDeleter>;

// From the raster's grid to longitude and latitude (exact, no
// approximation); null when GDAL has none. Its destination geotransform is
// set before each warp.
Transformer make_transformer(GDALDataset& dataset, const std::string& wkt);

// A warp that GDAL could not do; the caller names the raster and adds
// GDAL's detail.
struct WarpFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One thread's view of the raster: GDAL datasets are not thread-safe, so
// each thread has a dataset (and a transformer over it) of its own. `facts`
// is the run's, shared by all.
struct TileReader {
    Dataset dataset;
    Transformer transformer;
    const RasterFacts* facts = nullptr;

    // Band 1 warped onto `columns` x `rows` samples of zoom z's lattice
    // (kTileSamples samples a tile side), the first at the corner where
    // vertical line `column` (longitude -180 + column * step) meets
    // horizontal line `row` (latitude -90 + row * step), rows running
    // south, into `out` (columns x rows floats); read as the zoom's
    // decimation says. Samples outside the raster take the outside height
    // (down an apron from the border); `heights`, when given, counts the
    // samples with a height of the raster's own. NaN where the raster has
    // no height. False when GDAL fails.
    bool warp_lattice(int z, std::int64_t column, std::int64_t row, int columns, int rows, float* out,
                      std::size_t* heights = nullptr) const;

    // Band 1 warped onto `columns` x `rows` samples whose centres are
    // (lon0 + c * step, lat0 - r * step), from the raster's own cells.
    bool warp_grid(double lon0, double lat0, double step, int columns, int rows, float* out) const;

    // Whether the raster has a valid height within the square, looked for
    // on samples at its own resolution over the part of the square that its
    // bounds cover, a strip of rows at a time (most squares answer in the
    // first). Throws WarpFailed.
    bool has_heights_within(const TileSquare& square) const;
};
