// The raster a pyramid is built from: opened as the mesh command opens it,
// checked for a place on the globe, what every tile needs to know of it
// (RasterFacts), its cells copied into memory when they fit, and one
// TileReader for each thread that builds tiles.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "files/InputFiles.h"
#include "tiles/TileReader.h"
#include "tiles/TilesFailure.h"

class TileRaster {
public:
    TileRaster();
    ~TileRaster();
    // The readers point to the facts held here.
    TileRaster(const TileRaster&) = delete;
    TileRaster& operator=(const TileRaster&) = delete;

    // Opens `input` (through `driver`, or the elevation drivers when empty)
    // and lists its files; none on success.
    TilesFailure open(const std::string& input, const std::string& driver);
    // The files of the input, which nothing a run writes may land on.
    const InputFiles& inputs() const { return inputs_; }
    // "input 'PATH'", as failures name it.
    const std::string& named() const { return named_; }

    // Checks that the opened raster has a geotransform, a CRS that GDAL
    // transforms to longitude and latitude, and a valid height; finds its
    // facts (bounds, resolution, band 1's scale, offset, nodata value and
    // range), with `outside_height` for the samples beyond it. None on
    // success.
    // `range`, when given, is band 1's lowest and highest height, found by
    // an earlier check of the same raster: the band is not read for it.
    TilesFailure check(double outside_height, const double* range = nullptr);
    const RasterFacts& facts() const { return facts_; }

    // Copies band 1's cells into memory when they fit comfortably (at most
    // 2 GiB and a quarter of the memory left; no mask of its own): every
    // reader then warps from that copy, with no reading of the same blocks
    // by every thread. The cells are the file's own, so the tiles are the
    // same bytes either way. None on success, copied or not.
    TilesFailure copy_into_memory();

    // `count` readers (count >= 1), one a thread: over the copy when there
    // is one, else the file opened again for each. None on success.
    TilesFailure make_readers(std::size_t count);
    const TileReader& reader(std::size_t t) const { return readers_[t]; }

private:
    class Copy;

    std::string input_, driver_, named_, wkt_;
    InputFiles inputs_;
    RasterFacts facts_;
    std::unique_ptr<Copy> copy_;
    std::vector<TileReader> readers_; // readers_[0] holds the opened dataset until make_readers
};
