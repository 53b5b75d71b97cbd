#include "tools/optiland/TilePyramid.h"

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>
#include <zlib.h>

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "plugin/Job.h"
#include "tiles/LayerJson.h"
#include "tiles/QuantizedMeshWriter.h"
#include "files/ReplacingFile.h"
#include "plugin/tiled/TileRefinement.h"
#include "tiles/EcefRefinement.h"
#include "raster/GdalInput.h"
#include "files/InputFiles.h"
#include "raster/MemoryBudget.h"
#include "tools/optiland/Options.h"
#include "tools/optiland/ProgressLine.h"
#include "tools/optiland/PyramidFolder.h"
#include "tools/optiland/ShardLists.h"

namespace fs = std::filesystem;

double default_tolerance_at_zoom0() { return std::numbers::pi * 6378137.0 / (4.0 * kTileSamples); }

double tolerance_at_zoom(double tolerance_at_zoom0, int zoom) { return std::ldexp(tolerance_at_zoom0, -zoom); }

TileSquare tile_square(int zoom, int x, int y) {
    const double size = std::ldexp(180.0, -zoom);
    return {-180.0 + x * size, -90.0 + y * size, -180.0 + (x + 1) * size, -90.0 + (y + 1) * size};
}

int native_zoom(double resolution) {
    int zoom = 0;
    while (zoom < kHighestZoom && std::ldexp(180.0, -zoom) / kTileSamples > resolution) ++zoom;
    return zoom;
}

CandidateTiles::CandidateTiles(int min_zoom, int max_zoom, double west, double south, double east, double north,
                               int margin) {
    for (int z = min_zoom; z <= max_zoom; ++z) {
        const double size = std::ldexp(180.0, -z);
        const int columns = 2 << z, rows = 1 << z;
        // Squares that touch the box only along a side hold none of it.
        auto first = [size](double from, int count) {
            return std::clamp(static_cast<int>(std::floor(from / size)), 0, count - 1);
        };
        auto last = [size](double to, int count) {
            return std::clamp(static_cast<int>(std::ceil(to / size)) - 1, 0, count - 1);
        };
        int x0 = first(west + 180.0, columns), x1 = last(east + 180.0, columns);
        int y0 = first(south + 90.0, rows), y1 = last(north + 90.0, rows);
        if (x1 < x0 || y1 < y0) continue;
        y0 = std::max(0, y0 - margin), y1 = std::min(rows - 1, y1 + margin);
        if (std::int64_t(x1) - x0 + 1 + 2 * std::int64_t(margin) >= columns) x0 = 0, x1 = columns - 1;
        else x0 -= margin, x1 += margin;
        const std::uint64_t count = std::uint64_t(x1 - x0 + 1) * std::uint64_t(y1 - y0 + 1);
        zooms_.push_back({z, x0, y0, x1 - x0 + 1, y1 - y0 + 1, count_, count});
        count_ += count;
    }
}

TileId CandidateTiles::operator[](std::uint64_t k) const {
    // The last zoom whose first tile is at most k.
    const auto zoom = std::upper_bound(zooms_.begin(), zooms_.end(), k,
                                       [](std::uint64_t at, const Zoom& z) { return at < z.first; }) - 1;
    const std::uint64_t within = k - zoom->first, columns = static_cast<std::uint64_t>(zoom->columns);
    const int all = 2 << zoom->z;
    const int x = zoom->x0 + static_cast<int>(within % columns);
    return {zoom->z, (x % all + all) % all, zoom->y0 + static_cast<int>(within / columns)};
}

bool CandidateTiles::contains(const TileId& id) const {
    for (const Zoom& zoom : zooms_)
        if (zoom.z == id.z) {
            const int all = 2 << zoom.z;
            const int dx = ((id.x - zoom.x0) % all + all) % all;
            return dx < zoom.columns && id.y >= zoom.y0 && id.y < zoom.y0 + zoom.rows;
        }
    return false;
}

std::uint64_t CandidateTiles::size_of_zoom(int z) const {
    for (const Zoom& zoom : zooms_)
        if (zoom.z == z) return zoom.count;
    return 0;
}

namespace {

constexpr int S = kTileSamples;
constexpr float kNoHeight = std::numeric_limits<float>::quiet_NaN();

int fail(int code, const std::string& message) {
    std::cerr << "Error: " << message << std::endl;
    return code;
}

struct DatasetDeleter {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetDeleter>;

struct TransformerDeleter {
    void operator()(void* t) const { GDALDestroyGenImgProjTransformer(t); }
};
using Transformer = std::unique_ptr<void, TransformerDeleter>;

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

// The slope (height over distance) of the apron round the raster, from its
// border's heights to the outside height: 1, so that the apron is as
// narrow as a drop of the border's height, and zooms a sample spacing
// apart sample it within a quarter of a spacing of each other, well within
// a viewer's skirts (five level errors, about 1.2 spacings).
constexpr double kApronSlope = 1.0;

// log2 of the fewest cells a zoom's samples are taken from per sample
// spacing: a zoom whose spacing spans at least 2^(kCellsPerSample + 1) of
// the raster's cells reads them merged (Decimation), no coarser than a
// quarter of the spacing, so that a coarse tile's warp holds some
// (4 * 64)^2 to (8 * 64)^2 cells however large the raster is, not every
// cell its square covers.
constexpr int kCellsPerSample = 2;

// How a zoom reads the raster: as it is (factor 1), or merged into a
// coarser grid of width x height cells over the same extent, each cell the
// mean of the raster's valid cells under it (weighted by the part of each
// that it covers; no height where none is valid), shrink_x x shrink_y of
// the raster's cells apiece. The same for every tile of the zoom, whichever
// thread or shard builds it, so that a sample's height still depends on its
// coordinates alone and neighbours share their sides.
struct Decimation {
    int factor = 1;
    int width = 0, height = 0;
    double shrink_x = 1, shrink_y = 1;
};

Decimation decimation_of_zoom(const RasterFacts& facts, int zoom) {
    Decimation d;
    d.width = facts.width, d.height = facts.height;
    const double cells_per_sample = std::ldexp(180.0, -zoom) / kTileSamples / facts.resolution;
    if (!(cells_per_sample >= 2.0 * (1 << kCellsPerSample)) || !std::isfinite(cells_per_sample)) return d;
    const int level = std::min(30, std::ilogb(cells_per_sample) - kCellsPerSample);
    d.factor = 1 << level;
    d.width = static_cast<int>((std::int64_t(facts.width) + d.factor - 1) / d.factor);
    d.height = static_cast<int>((std::int64_t(facts.height) + d.factor - 1) / d.factor);
    d.shrink_x = static_cast<double>(facts.width) / d.width;
    d.shrink_y = static_cast<double>(facts.height) / d.height;
    return d;
}

// The step that a zoom's tiles quantize their heights on, the same for
// every tile of the zoom so that neighbours decode the heights of their
// common side alike: the largest power of two no greater than a tenth of
// the zoom's tolerance and no greater than a metre (coarse zooms keep their
// heights to the metre, for a few bytes more), or the least one coarser
// than that which still spans the raster's heights in 32766 steps (every
// tile's heights lie within the raster's, and rounding to the step may take
// one more) and leaves the header's bounds exact as floats.
double height_step(double tolerance, const RasterFacts& facts) {
    // Samples outside the raster take the outside height: it is one of the
    // heights a tile may hold.
    const double lowest = std::min(facts.fill, facts.outside_height);
    const double highest = std::max(facts.highest, facts.outside_height);
    double step = tolerance > 0 ? std::ldexp(1.0, std::min(0, std::ilogb(tolerance / 10.0))) : std::ldexp(1.0, -60);
    while (32766.0 * step < highest - lowest) step *= 2.0;
    const double extreme = std::max(std::fabs(lowest), std::fabs(highest));
    while (extreme / step + 32769.0 > 16777216.0) step *= 2.0;
    return step;
}

std::string wgs84_wkt() {
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    char* wkt = nullptr;
    wgs84.exportToWkt(&wkt);
    std::string text = wkt != nullptr ? wkt : "";
    CPLFree(wkt);
    return text;
}

// From the raster's grid to longitude and latitude (exact, no
// approximation); its destination geotransform is set before each warp.
Transformer make_transformer(GDALDataset& dataset, const std::string& wkt) {
    const std::string dst = "DST_SRS=" + wkt;
    const char* options[] = {dst.c_str(), nullptr};
    return Transformer(GDALCreateGenImgProjTransformer2(GDALDataset::ToHandle(&dataset), nullptr,
                                                        const_cast<char**>(options)));
}

// Where the warper's destination samples lie: sample (c, r) of a warp at
// longitude lon0 + (column + c) * step, latitude lat0 + (row - r) * step,
// with column and row whole numbers. A sample's coordinates so depend on
// the whole numbers (column + c, row - r) alone and not on the warp that
// holds it: the same lattice point warped within a tile or within its
// neighbour, or on its own, has bit for bit the same coordinates, and so the
// same height.
struct Lattice {
    Lattice(void* exact, double lon, double lat, double spacing, double first_column, double first_row)
        : transformer(exact), lon0(lon), lat0(lat), step(spacing), column(first_column), row(first_row) {}

    void* transformer; // GDAL's exact one, raster pixels to longitude and latitude
    double lon0, lat0, step;
    double column, row;
    // The raster pixel of every sample (columns x rows, rows from the
    // north), when known; empty otherwise.
    int columns = 0, rows = 0;
    std::vector<double> pixel_x, pixel_y;
    std::vector<char> pixel_ok; // whether each sample's pixel is known; empty: all are
    // The warp's source: raster pixel (x, y) is at (x / shrink_x - origin_x,
    // y / shrink_y - origin_y) of it (1 and 0 for the raster itself, else a
    // window of a Decimation whose first cell is (origin_x, origin_y)).
    double shrink_x = 1, shrink_y = 1, origin_x = 0, origin_y = 0;

    bool known(std::size_t at) const { return pixel_ok.empty() || pixel_ok[at]; }

    void place(double c, double r, double& x, double& y) const {
        x = lon0 + (column + c) * step;
        y = lat0 + (row - r) * step;
    }
};

// The lattice transform: destination pixel coordinates (a sample's centre
// at c + 0.5, r + 0.5) to longitude and latitude, then by GDAL's exact
// transformer to raster pixels; from the lattice's table when every point
// asked for is a sample it holds. Passed to the warper as a transformer of
// the caller's own, which spares each small warp the checks that it makes
// of its own transformer's coordinate systems (a new coordinate
// transformation for every warp, most of a small warp's time).
int lattice_transform(void* arg, int dst_to_src, int count, double* x, double* y, double* z, int* ok) {
    const Lattice& l = *static_cast<const Lattice*>(arg);
    if (dst_to_src) {
        bool tabled = !l.pixel_x.empty();
        for (int k = 0; tabled && k < count; ++k) {
            const double c = x[k] - 0.5, r = y[k] - 0.5;
            tabled = c == std::floor(c) && r == std::floor(r) && c >= 0 && r >= 0 && c < l.columns && r < l.rows;
        }
        if (tabled) {
            // (x / 1 - 0 is x: the raster's own pixels pass unchanged.)
            for (int k = 0; k < count; ++k) {
                const std::size_t at = static_cast<std::size_t>(y[k] - 0.5) * l.columns + static_cast<std::size_t>(x[k] - 0.5);
                x[k] = l.pixel_x[at] / l.shrink_x - l.origin_x;
                y[k] = l.pixel_y[at] / l.shrink_y - l.origin_y;
                ok[k] = l.known(at) ? TRUE : FALSE;
            }
            return TRUE;
        }
        for (int k = 0; k < count; ++k) l.place(x[k] - 0.5, y[k] - 0.5, x[k], y[k]);
        const int result = GDALGenImgProjTransform(l.transformer, TRUE, count, x, y, z, ok);
        for (int k = 0; k < count; ++k) {
            x[k] = x[k] / l.shrink_x - l.origin_x;
            y[k] = y[k] / l.shrink_y - l.origin_y;
        }
        return result;
    }
    for (int k = 0; k < count; ++k) {
        x[k] = (x[k] + l.origin_x) * l.shrink_x;
        y[k] = (y[k] + l.origin_y) * l.shrink_y;
    }
    const int result = GDALGenImgProjTransform(l.transformer, FALSE, count, x, y, z, ok);
    for (int k = 0; k < count; ++k) {
        x[k] = (x[k] - l.lon0) / l.step - l.column + 0.5;
        y[k] = l.row - (y[k] - l.lat0) / l.step + 0.5;
    }
    return result;
}

// How far (raster pixels) the table's interpolated pixels may be from the
// exact ones at the check points: a millionth of a pixel moves a sample's
// height by a millionth of the height difference between neighbouring
// cells.
constexpr double kTableError = 1e-6;

// The lattice's table of raster pixels for a warp of columns x rows
// samples (both at least 3): the samples on the warp's four sides
// transformed exactly, those within interpolated from them (a Coons patch:
// the sides' curves blended linearly across, which for a transformation as
// smooth as a map projection's over a tile is exact to far below the
// check), the table kept only where check points inside, transformed
// exactly, are within kTableError of it and every side point transforms.
// The sides are exact, so a sample on a side has the same pixel whichever
// warp holds it. Per warp, the sides and checks take 2 (columns + rows) + 5
// exact transformations instead of columns x rows. False when the patch is
// not kept.
bool tabulate_patch(Lattice& l, int columns, int rows) {
    const int side_points = 2 * columns + 2 * (rows - 2);
    const double checks[5][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.5, 0.5}, {0.25, 0.75}, {0.75, 0.75}};
    std::vector<double> x(side_points + 5), y(side_points + 5), z(side_points + 5, 0.0);
    std::vector<int> ok(side_points + 5, FALSE);
    std::vector<std::pair<int, int>> where; // (c, r) of each side point
    where.reserve(side_points);
    for (int c = 0; c < columns; ++c) where.push_back({c, 0}), where.push_back({c, rows - 1});
    for (int r = 1; r + 1 < rows; ++r) where.push_back({0, r}), where.push_back({columns - 1, r});
    for (int k = 0; k < side_points; ++k) l.place(where[k].first, where[k].second, x[k], y[k]);
    int check_at[5][2];
    for (int k = 0; k < 5; ++k) {
        check_at[k][0] = static_cast<int>(checks[k][0] * (columns - 1));
        check_at[k][1] = static_cast<int>(checks[k][1] * (rows - 1));
        l.place(check_at[k][0], check_at[k][1], x[side_points + k], y[side_points + k]);
    }
    GDALGenImgProjTransform(l.transformer, TRUE, side_points + 5, x.data(), y.data(), z.data(), ok.data());
    if (std::find(ok.begin(), ok.end(), FALSE) != ok.end()) return false;

    const std::size_t cells = static_cast<std::size_t>(columns) * rows;
    std::vector<double> px(cells), py(cells);
    for (int k = 0; k < side_points; ++k) {
        const std::size_t at = static_cast<std::size_t>(where[k].second) * columns + where[k].first;
        px[at] = x[k];
        py[at] = y[k];
    }
    auto fill = [&](std::vector<double>& p) {
        auto at = [&](int c, int r) -> double& { return p[static_cast<std::size_t>(r) * columns + c]; };
        const double nw = at(0, 0), ne = at(columns - 1, 0), sw = at(0, rows - 1), se = at(columns - 1, rows - 1);
        for (int r = 1; r + 1 < rows; ++r) {
            const double t = static_cast<double>(r) / (rows - 1);
            for (int c = 1; c + 1 < columns; ++c) {
                const double s = static_cast<double>(c) / (columns - 1);
                at(c, r) = (1 - t) * at(c, 0) + t * at(c, rows - 1) + (1 - s) * at(0, r) + s * at(columns - 1, r) -
                           ((1 - s) * (1 - t) * nw + s * (1 - t) * ne + (1 - s) * t * sw + s * t * se);
            }
        }
    };
    fill(px);
    fill(py);
    for (int k = 0; k < 5; ++k) {
        const std::size_t at = static_cast<std::size_t>(check_at[k][1]) * columns + check_at[k][0];
        if (!(std::fabs(px[at] - x[side_points + k]) <= kTableError && std::fabs(py[at] - y[side_points + k]) <= kTableError))
            return false;
    }
    l.columns = columns;
    l.rows = rows;
    l.pixel_x = std::move(px);
    l.pixel_y = std::move(py);
    return true;
}

// The lattice's table with every sample transformed exactly, as the warper
// would transform them itself (the same pixels, so the same heights), and
// those that do not transform marked so: for lines, single samples, and
// warps whose patch is not kept. With a table, every warp knows its source
// window (and a zoom read by decimation needs one).
void tabulate_exactly(Lattice& l, int columns, int rows) {
    const std::size_t cells = static_cast<std::size_t>(columns) * rows;
    std::vector<double> x(cells), y(cells), z(cells, 0.0);
    std::vector<int> ok(cells, FALSE);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const std::size_t at = static_cast<std::size_t>(r) * columns + c;
            l.place(c, r, x[at], y[at]);
        }
    GDALGenImgProjTransform(l.transformer, TRUE, static_cast<int>(cells), x.data(), y.data(), z.data(), ok.data());
    l.columns = columns;
    l.rows = rows;
    l.pixel_x = std::move(x);
    l.pixel_y = std::move(y);
    l.pixel_ok.clear();
    if (std::find(ok.begin(), ok.end(), FALSE) != ok.end())
        for (const int k : ok) l.pixel_ok.push_back(k != FALSE ? 1 : 0);
}

void tabulate(Lattice& l, int columns, int rows) {
    if (columns >= 3 && rows >= 3 && tabulate_patch(l, columns, rows)) return;
    tabulate_exactly(l, columns, rows);
}

// Cells that hold no finite number are cells without a height, as the mesh
// command takes them: the warper's nodata test knows the band's nodata value
// (or NaN) alone, so before each chunk is warped the others (infinities,
// and NaN beside a nodata value) are made what a NaN cell of the nodata
// value NaN is: NaN, its bit cleared in the validity mask that the warper
// keeps for the one band (the unified one; made first, every cell valid,
// when the chunk had none, and the warper's to free as its own would be).
CPLErr mask_cells_without_finite_heights(void* kernel, void*) {
    auto* wk = static_cast<GDALWarpKernel*>(kernel);
    if (wk->eWorkingDataType != GDT_Float64 || wk->nBands != 1 || wk->papabySrcImage == nullptr) return CE_None;
    const std::size_t cells = static_cast<std::size_t>(wk->nSrcXSize) * static_cast<std::size_t>(wk->nSrcYSize);
    double* values = reinterpret_cast<double*>(wk->papabySrcImage[0]);
    std::size_t k = 0;
    while (k < cells && std::isfinite(values[k])) ++k;
    if (k == cells) return CE_None;
    GUInt32* valid = wk->panUnifiedSrcValid;
    if (valid == nullptr && wk->papanBandSrcValid != nullptr) valid = wk->papanBandSrcValid[0];
    if (valid == nullptr) {
        const std::size_t words = (cells + WARP_EXTRA_ELTS + 31) / 32;
        valid = wk->panUnifiedSrcValid = static_cast<GUInt32*>(CPLMalloc(words * sizeof(GUInt32)));
        std::memset(valid, 0xFF, words * sizeof(GUInt32));
    }
    for (; k < cells; ++k)
        if (!std::isfinite(values[k])) {
            valid[k >> 5] &= ~(GUInt32(1) << (k & 31));
            values[k] = std::numeric_limits<double>::quiet_NaN();
        }
    return CE_None;
}

// One thread's view of the raster: GDAL datasets are not thread-safe.
struct Reader {
    Dataset dataset;
    Transformer transformer;
    const RasterFacts* facts = nullptr;

    // Band 1 warped onto `columns` x `rows` samples of zoom z's lattice
    // (S samples a tile side), the first at the corner where vertical line
    // `column` (longitude -180 + column * step) meets horizontal line `row`
    // (latitude -90 + row * step), rows running south; read as the zoom's
    // Decimation says; see warp(). Samples outside the raster take the
    // outside height; `heights`, when given, counts the samples with a
    // height of the raster's own.
    bool warp_lattice(int z, std::int64_t column, std::int64_t row, int columns, int rows, float* out,
                      std::size_t* heights = nullptr) const {
        Lattice lattice(transformer.get(), -180.0, -90.0, std::ldexp(180.0, -z) / S, static_cast<double>(column),
                        static_cast<double>(row));
        tabulate(lattice, columns, rows);
        // The table holds every sample's raster pixel: a pixel beyond the
        // raster's cells, or none, is outside it. An outside sample is
        // warped at the nearest point of the raster's border instead (half
        // a cell in, a merged cell for a decimated zoom), and its height
        // goes from the border's down to the outside height over
        // kApronSlope: a slope, not a wall, which every zoom samples alike
        // within its tolerance, so that neighbours of two zooms meet within
        // their skirts.
        const Decimation level = decimation_of_zoom(*facts, z);
        const std::size_t count = static_cast<std::size_t>(columns) * rows;
        const double width = facts->width, height = facts->height;
        std::vector<double> away(count, 0.0); // pixels from the border; infinite without a pixel
        for (std::size_t k = 0; k < count; ++k) {
            const double x = lattice.pixel_x[k], y = lattice.pixel_y[k];
            if (!lattice.known(k)) {
                away[k] = HUGE_VAL;
                continue;
            }
            if (x >= 0 && x <= width && y >= 0 && y <= height) continue;
            const double cx = std::clamp(x, 0.5 * level.shrink_x, width - 0.5 * level.shrink_x);
            const double cy = std::clamp(y, 0.5 * level.shrink_y, height - 0.5 * level.shrink_y);
            away[k] = std::max(std::hypot(x - std::clamp(x, 0.0, width), y - std::clamp(y, 0.0, height)), 1e-300);
            lattice.pixel_x[k] = cx, lattice.pixel_y[k] = cy;
        }
        if (!warp(lattice, columns, rows, out, level)) return false;
        const double outside = facts->outside_height;
        std::size_t found = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (away[k] == 0.0) {
                if (!std::isnan(out[k])) ++found;
                continue;
            }
            const double border = std::isnan(out[k]) || !std::isfinite(away[k]) ? outside : out[k];
            const double metres = away[k] * facts->cell_metres, reach = std::fabs(border - outside) / kApronSlope;
            const double t = metres < reach ? 1.0 - metres / reach : 0.0;
            out[k] = static_cast<float>(outside + (border - outside) * t);
        }
        if (heights != nullptr) *heights += found;
        return true;
    }

    // Band 1 warped onto `columns` x `rows` samples whose centres are
    // (lon0 + c * step, lat0 - r * step), from the raster's own cells.
    bool warp_grid(double lon0, double lat0, double step, int columns, int rows, float* out) const {
        Lattice lattice(transformer.get(), lon0, lat0, step, 0.0, 0.0);
        return warp(lattice, columns, rows, out, Decimation{});
    }

private:
    // Bilinear, NaN where the raster has no height; heights with the band's
    // scale and offset. The value of a sample depends on its coordinates
    // alone: the resampling scale is fixed (no widening of the kernel by
    // the shape of the window), so a line of samples warped on its own
    // gives what a tile holding it would; and a decimated zoom's cells are
    // each computed from the raster's cells under it alone, whichever window
    // holds them.
    bool warp(Lattice& lattice, int columns, int rows, float* out, const Decimation& level) const {
        const bool tabled = !lattice.pixel_x.empty();
        int window[4] = {0, 0, 0, 0};
        if (tabled && !source_window(lattice, level, window)) {
            // No sample comes near the raster.
            std::fill(out, out + static_cast<std::ptrdiff_t>(columns) * rows, kNoHeight);
            return true;
        }
        GDALDataset* source = dataset.get();
        double source_nodata = facts->has_nodata ? facts->nodata : std::numeric_limits<double>::quiet_NaN();
        // A decimated zoom warps from its cells of the window alone, merged
        // a strip of the raster's rows at a time: what the warp holds is the
        // window's decimated cells, never the raster's cells under it.
        std::vector<double> cells;
        Dataset merged;
        if (tabled && level.factor > 1) {
            cells.resize(static_cast<std::size_t>(window[2]) * window[3]);
            if (!decimate(level, window, cells.data())) return false;
            merged = memory_dataset(cells.data(), window[2], window[3]);
            if (merged == nullptr) return false;
            source = merged.get();
            source_nodata = std::numeric_limits<double>::quiet_NaN();
            lattice.shrink_x = level.shrink_x, lattice.shrink_y = level.shrink_y;
            lattice.origin_x = window[0], lattice.origin_y = window[1];
            window[0] = window[1] = 0;
        }

        GDALDriver* mem = memory_driver();
        if (mem == nullptr) return false;
        Dataset target(mem->Create("", columns, rows, 1, GDT_Float32, nullptr));
        if (target == nullptr) return false;

        GDALWarpOptions* wo = GDALCreateWarpOptions();
        wo->hSrcDS = GDALDataset::ToHandle(source);
        wo->hDstDS = GDALDataset::ToHandle(target.get());
        wo->nBandCount = 1;
        wo->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int)));
        wo->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int)));
        wo->panSrcBands[0] = wo->panDstBands[0] = 1;
        wo->eResampleAlg = GRA_Bilinear;
        wo->eWorkingDataType = GDT_Float64;
        wo->pfnTransformer = lattice_transform;
        wo->pTransformerArg = &lattice;
        wo->padfSrcNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
        wo->padfSrcNoDataReal[0] = source_nodata;
        wo->padfDstNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
        wo->padfDstNoDataReal[0] = std::numeric_limits<double>::quiet_NaN();
        wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "INIT_DEST", "NO_DATA");
        wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "XSCALE", "1");
        wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "YSCALE", "1");
        wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "SOURCE_EXTRA", "2");
        wo->pfnPreWarpChunkProcessor = mask_cells_without_finite_heights;
        GDALWarpOperation operation;
        bool ok = operation.Initialize(wo) == CE_None;
        if (ok && tabled) {
            // With the samples' pixels at hand, the source window is theirs:
            // the warper need not find it by transforming points round the
            // destination (nor write to the target and be read back). In
            // the working type, as the warper writes its buffer; to floats
            // as a Float32 target would take them.
            std::vector<double> buffer(static_cast<std::size_t>(columns) * rows,
                                       std::numeric_limits<double>::quiet_NaN());
            ok = operation.WarpRegionToBuffer(0, 0, columns, rows, buffer.data(), GDT_Float64, window[0], window[1],
                                              window[2], window[3]) == CE_None;
            for (std::size_t k = 0; k < buffer.size(); ++k) out[k] = static_cast<float>(buffer[k]);
        } else if (ok) {
            ok = operation.WarpRegion(0, 0, columns, rows) == CE_None &&
                 target->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, columns, rows, out, columns, rows, GDT_Float32, 0,
                                                    0, nullptr) == CE_None;
        }
        wo->pTransformerArg = nullptr; // ours, not the options'
        GDALDestroyWarpOptions(wo);
        if (!ok) return false;
        if (facts->scale != 1.0 || facts->offset != 0.0)
            for (int k = 0; k < columns * rows; ++k)
                if (!std::isnan(out[k])) out[k] = static_cast<float>(out[k] * facts->scale + facts->offset);
        return true;
    }

    // The cells of the source (the raster, or its Decimation) that the known
    // samples of a tabled lattice reach (x, y offsets and sizes): the
    // bilinear kernel's 2 x 2 cells about each, and two more all round as
    // the warper's own window keeps (the window only bounds what is read: a
    // sample's value depends on the cells about it alone). False when none
    // is within the source.
    bool source_window(const Lattice& lattice, const Decimation& level, int window[4]) const {
        double x0 = HUGE_VAL, x1 = -HUGE_VAL, y0 = HUGE_VAL, y1 = -HUGE_VAL;
        for (std::size_t k = 0; k < lattice.pixel_x.size(); ++k) {
            if (!lattice.known(k)) continue;
            const double x = lattice.pixel_x[k] / level.shrink_x, y = lattice.pixel_y[k] / level.shrink_y;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        if (!(x0 <= x1 && y0 <= y1)) return false;
        const double width = level.width, height = level.height;
        const double left = std::max(0.0, std::floor(x0 - 0.5) - 2), right = std::min(width, std::floor(x1 - 0.5) + 4);
        const double top = std::max(0.0, std::floor(y0 - 0.5) - 2), bottom = std::min(height, std::floor(y1 - 0.5) + 4);
        if (!(left < right && top < bottom)) return false;
        window[0] = static_cast<int>(left);
        window[1] = static_cast<int>(top);
        window[2] = static_cast<int>(right - left);
        window[3] = static_cast<int>(bottom - top);
        return true;
    }

    // Whether a raw value of band 1 is a height: not NaN, not the nodata
    // value (compared as GDAL's warper compares it).
    bool valid_value(double v) const {
        if (std::isnan(v)) return false;
        if (!facts->has_nodata) return true;
        const double n = facts->nodata;
        return !(v == n || std::fabs(v - n) < 1e-10 || (n != 0 && std::fabs(1.0 - v / n) < 1e-10));
    }

    // The decimated cells of `window` (x, y offsets and sizes in decimated
    // cells) into `cells`, row-major: cell (i, j) covers the raster's pixels
    // [i * shrink_x, (i + 1) * shrink_x) x [j * shrink_y, (j + 1) * shrink_y),
    // and is the mean of the valid cells there weighted by how much of each
    // it covers, added up row by row from the north and each row west to
    // east (so it is the same number in any window), NaN without one. The
    // raster's rows are read a few at a time.
    bool decimate(const Decimation& level, const int window[4], double* cells) const {
        GDALRasterBand* band = dataset->GetRasterBand(1);
        const int mask_flags = band->GetMaskFlags();
        GDALRasterBand* mask = (mask_flags & (GMF_ALL_VALID | GMF_NODATA)) ? nullptr : band->GetMaskBand();
        const int width = facts->width, height = facts->height;
        const int wx = window[0], wy = window[1], wcolumns = window[2], wrows = window[3];
        const int first_column = static_cast<int>(std::floor(wx * level.shrink_x));
        const int end_column = std::min(width, static_cast<int>(std::ceil((wx + wcolumns) * level.shrink_x)));
        const int n = end_column - first_column;
        if (n <= 0) return false;
        // The raster's columns under each decimated column, with their parts.
        std::vector<int> from(wcolumns), to(wcolumns);
        for (int i = 0; i < wcolumns; ++i) {
            const double a = (wx + i) * level.shrink_x, b = (wx + i + 1) * level.shrink_x;
            from[i] = std::max(first_column, static_cast<int>(std::floor(a)));
            to[i] = std::min(end_column, static_cast<int>(std::ceil(b)));
        }
        const int chunk = std::max(1, std::min(256, (1 << 20) / n));
        std::vector<double> values(static_cast<std::size_t>(chunk) * n);
        std::vector<std::uint8_t> valid(mask != nullptr ? values.size() : 0);
        std::vector<double> sum(wcolumns), weight(wcolumns);
        for (int j = 0; j < wrows; ++j) {
            const double a = (wy + j) * level.shrink_y, b = (wy + j + 1) * level.shrink_y;
            const int first_row = static_cast<int>(std::floor(a)), end_row = std::min(height, static_cast<int>(std::ceil(b)));
            std::fill(sum.begin(), sum.end(), 0.0);
            std::fill(weight.begin(), weight.end(), 0.0);
            for (int r0 = first_row; r0 < end_row; r0 += chunk) {
                const int count = std::min(chunk, end_row - r0);
                if (band->RasterIO(GF_Read, first_column, r0, n, count, values.data(), n, count, GDT_Float64, 0, 0,
                                   nullptr) != CE_None)
                    return false;
                if (mask != nullptr && mask->RasterIO(GF_Read, first_column, r0, n, count, valid.data(), n, count,
                                                      GDT_Byte, 0, 0, nullptr) != CE_None)
                    return false;
                for (int r = 0; r < count; ++r) {
                    const double part_y = std::min<double>(r0 + r + 1, b) - std::max<double>(r0 + r, a);
                    const double* row = values.data() + static_cast<std::size_t>(r) * n - first_column;
                    const std::uint8_t* row_valid =
                        mask != nullptr ? valid.data() + static_cast<std::size_t>(r) * n - first_column : nullptr;
                    for (int i = 0; i < wcolumns; ++i) {
                        const double xa = (wx + i) * level.shrink_x, xb = (wx + i + 1) * level.shrink_x;
                        double row_sum = 0, row_weight = 0;
                        for (int c = from[i]; c < to[i]; ++c) {
                            if (!valid_value(row[c]) || (row_valid != nullptr && row_valid[c] == 0)) continue;
                            const double part_x = std::min<double>(c + 1, xb) - std::max<double>(c, xa);
                            row_sum += part_x * row[c];
                            row_weight += part_x;
                        }
                        sum[i] += part_y * row_sum;
                        weight[i] += part_y * row_weight;
                    }
                }
            }
            for (int i = 0; i < wcolumns; ++i)
                cells[static_cast<std::size_t>(j) * wcolumns + i] =
                    weight[i] > 0 ? sum[i] / weight[i] : std::numeric_limits<double>::quiet_NaN();
        }
        return true;
    }

    // A memory dataset of one Float64 band over `cells` (not copied).
    static Dataset memory_dataset(double* cells, int columns, int rows) {
        GDALDriver* mem = memory_driver();
        if (mem == nullptr) return nullptr;
        Dataset d(mem->Create("", columns, rows, 0, GDT_Float64, nullptr));
        if (d == nullptr) return nullptr;
        char pointer[64];
        std::snprintf(pointer, sizeof pointer, "DATAPOINTER=%p", static_cast<void*>(cells));
        const char* band_options[] = {pointer, nullptr};
        if (d->AddBand(GDT_Float64, const_cast<char**>(band_options)) != CE_None) return nullptr;
        return d;
    }

public:
    // Whether the raster has a valid height within the square, looked for
    // on samples at its own resolution over the part of the square that its
    // bounds cover, a strip of rows at a time (most squares answer in the
    // first).
    bool has_heights_within(const TileSquare& square) const;
};

struct WarpFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool Reader::has_heights_within(const TileSquare& square) const {
    const double west = std::max(square.west, facts->west), east = std::min(square.east, facts->east);
    const double south = std::max(square.south, facts->south), north = std::min(square.north, facts->north);
    if (!(west < east && south < north)) return false;
    const double step = facts->resolution;
    const int columns = static_cast<int>(std::ceil((east - west) / step)) + 1;
    const int rows = static_cast<int>(std::ceil((north - south) / step)) + 1;
    constexpr int kStrip = 64;
    std::vector<float> strip(static_cast<std::size_t>(columns) * kStrip);
    for (int r0 = 0; r0 < rows; r0 += kStrip) {
        const int n = std::min(kStrip, rows - r0);
        if (!warp_grid(west, north - r0 * step, step, columns, n, strip.data())) throw WarpFailed("warp");
        if (std::any_of(strip.begin(), strip.begin() + static_cast<std::ptrdiff_t>(columns) * n,
                        [](float v) { return !std::isnan(v); }))
            return true;
    }
    return false;
}


// The heights of one tile: its grid, and its sides and corners as the
// deterministic functions of their own coordinates that both neighbours
// compute alike.
//
// Lines of zoom z: horizontal line j (latitude -90 + j * size) from column
// i eastwards, vertical line i (longitude -180 + i * size) from row j
// southwards, S + 1 samples each; corner (i, j) the single sample where
// they cross. All are samples of the zoom's lattice, so the tile's own grid
// holds its four sides and corners as they would be warped on their own;
// only the lines beyond it (a corner without a height looks along its
// neighbours' sides) and the eastern side of the last column of tiles (at
// longitude 180, which its neighbour across the antimeridian takes at -180)
// are warped apart.
class TileHeights {
public:
    // Warps tile (x, y)'s grid into `grid` ((S + 1) x (S + 1), rows from the
    // north).
    TileHeights(const Reader& reader, int z, int x, int y, float* grid) : reader_(reader), z_(z) {
        if (!reader_.warp_lattice(z_, std::int64_t(x) * S, std::int64_t(y + 1) * S, S + 1, S + 1, grid,
                                  &grid_heights_))
            throw WarpFailed("warp");
        auto row = [&](int r) { return std::vector<float>(grid + r * (S + 1), grid + (r + 1) * (S + 1)); };
        auto column = [&](int c) {
            std::vector<float> line(S + 1);
            for (int r = 0; r <= S; ++r) line[r] = grid[r * (S + 1) + c];
            return line;
        };
        lines_h_[{y + 1, x}] = row(0);
        lines_h_[{y, x}] = row(S);
        lines_v_[{x, y}] = column(0);
        if (x + 1 < columns()) lines_v_[{x + 1, y}] = column(S);
    }

    int columns() const { return 2 << z_; }
    int rows() const { return 1 << z_; }
    // Samples of the grid with a height of the raster's own.
    std::size_t grid_heights() const { return grid_heights_; }
    // Of the lines warped apart, those of the raster's own.
    std::size_t line_heights(int i, int j) const {
        auto it = line_heights_.find({wrap(i), j});
        return it == line_heights_.end() ? 0 : it->second;
    }

    // Raw samples of horizontal line j east of corner i (west to east).
    const std::vector<float>& horizontal(int j, int i) {
        i = wrap(i);
        return line(lines_h_, j, i, [&](float* out) {
            return reader_.warp_lattice(z_, std::int64_t(i) * S, std::int64_t(j) * S, S + 1, 1, out);
        });
    }
    // Raw samples of vertical line i south of corner j + 1, i.e. the
    // western side of tile row j, north to south.
    const std::vector<float>& vertical(int i, int j) {
        i = wrap(i);
        return line(lines_v_, i, j, [&](float* out) {
            return reader_.warp_lattice(z_, std::int64_t(i) * S, std::int64_t(j + 1) * S, 1, S + 1, out,
                                        &line_heights_[{i, j}]);
        });
    }

    // The corner's height: its own sample, else the mean of the valid
    // samples nearest it along the lines that meet there (the first
    // distance that has any), else the raster's fill.
    double corner(int i, int j) {
        const float own = sample(i, j);
        if (!std::isnan(own)) return own;
        std::vector<std::pair<const std::vector<float>*, bool>> arms; // line, whether it runs away from the corner
        arms.push_back({&horizontal(j, i), true});
        arms.push_back({&horizontal(j, i - 1), false});
        if (j < rows()) arms.push_back({&vertical(i, j), false}); // ends at the corner
        if (j > 0) arms.push_back({&vertical(i, j - 1), true});   // starts at it
        for (int d = 1; d <= S; ++d) {
            double sum = 0;
            int n = 0;
            for (const auto& [samples, away] : arms) {
                const float v = (*samples)[away ? d : S - d];
                if (!std::isnan(v)) sum += v, ++n;
            }
            if (n > 0) return static_cast<double>(static_cast<float>(sum / n));
        }
        return reader_.facts->fill;
    }

    // A side as the tile uses it: the raw line with its ends given the
    // corners' heights and the samples without a height in between given
    // the heights interpolated linearly between the valid ones around them.
    static std::vector<float> filled(std::vector<float> samples, double first, double last) {
        samples.front() = static_cast<float>(first);
        samples.back() = static_cast<float>(last);
        int previous = 0;
        for (int k = 1; k <= S; ++k) {
            if (std::isnan(samples[k])) continue;
            for (int m = previous + 1; m < k; ++m) {
                const double t = static_cast<double>(m - previous) / (k - previous);
                samples[m] = static_cast<float>(samples[previous] + t * (samples[k] - samples[previous]));
            }
            previous = k;
        }
        return samples;
    }

private:
    int wrap(int i) const { return ((i % columns()) + columns()) % columns(); }

    // Corner (i, j)'s own sample: from a line at hand that ends there, else
    // warped alone.
    float sample(int i, int j) {
        i = wrap(i);
        if (auto it = lines_h_.find({j, i}); it != lines_h_.end()) return it->second.front();
        if (auto it = lines_h_.find({j, i - 1}); i > 0 && it != lines_h_.end()) return it->second.back();
        if (auto it = lines_v_.find({i, j}); it != lines_v_.end()) return it->second.back();
        if (auto it = lines_v_.find({i, j - 1}); it != lines_v_.end()) return it->second.front();
        float own;
        if (!reader_.warp_lattice(z_, std::int64_t(i) * S, std::int64_t(j) * S, 1, 1, &own)) throw WarpFailed("warp");
        return own;
    }

    template <class Warp>
    const std::vector<float>& line(std::map<std::pair<int, int>, std::vector<float>>& cache, int a, int b, Warp warp) {
        auto [it, added] = cache.try_emplace({a, b});
        if (added) {
            it->second.assign(S + 1, kNoHeight);
            if (!warp(it->second.data())) throw WarpFailed("warp");
        }
        return it->second;
    }

    const Reader& reader_;
    int z_;
    std::map<std::pair<int, int>, std::vector<float>> lines_h_, lines_v_;
    std::size_t grid_heights_ = 0;
    std::map<std::pair<int, int>, std::size_t> line_heights_; // vertical lines warped apart
};

struct BuiltTile {
    bool raster = false;  // some sample of the tile or its sides has a height of the raster's own
    bool present = false; // the tile was built (bytes holds it)
    std::vector<std::uint8_t> bytes; // gzip-compressed tile
    double largest_error = 0;
    std::size_t vertices = 0, triangles = 0, plain_bytes = 0;
};

// Whether the raster has a height of its own on a sample of the tile's
// grid or sides, or (samples coarser than the raster may all miss it)
// within its square at the raster's own resolution.
bool raster_heights_in(const Reader& reader, TileHeights& heights, const TileId& id) {
    const int x = id.x, y = id.y;
    std::size_t found = heights.grid_heights();
    // The eastern side of the last column is the line at -180, warped apart.
    if (x + 1 == heights.columns()) {
        heights.vertical(x + 1, y);
        found += heights.line_heights(x + 1, y);
    }
    return found > 0 || reader.has_heights_within(tile_square(id.z, x, y));
}

// The points a side keeps (see EcefRefinement.h): horizontal line j east of
// corner i, or vertical line i south of corner j + 1; each placed by the
// frame of the tile north of, or east of, the line, so that both tiles beside
// it compute the same numbers.
std::vector<int> side_points(int z, bool horizontal, int i, int j, const std::vector<float>& side, double tolerance,
                             double step) {
    const ecef::TileFrame frame(z, i % (2 << z), j, S);
    std::vector<double> heights(side.begin(), side.end()), at(S + 1), vertex_at(S + 1);
    std::vector<ecef::Point> truth(S + 1), drawn(S + 1);
    for (int k = 0; k <= S; ++k) {
        const double h = heights[k], hq = ecef::quantized_height(h, step);
        if (horizontal) {
            truth[k] = ecef::from_geodetic(frame.sample_lon(k), frame.sample_lat(S), h);
            drawn[k] = ecef::from_geodetic(frame.vertex_lon(k), frame.vertex_lat(S), hq);
            at[k] = k * 32767.0 / S;
            vertex_at[k] = ecef::TileFrame::quantized(k, S);
        } else {
            truth[k] = ecef::from_geodetic(frame.sample_lon(0), frame.sample_lat(k), h);
            drawn[k] = ecef::from_geodetic(frame.vertex_lon(0), frame.vertex_lat(k), hq);
            at[k] = (S - k) * 32767.0 / S;
            vertex_at[k] = ecef::TileFrame::quantized(S - k, S);
        }
    }
    return ecef::refine_side(heights, truth, drawn, at, vertex_at, tolerance);
}

// The tile's mesh, when the raster has heights there or `always`: its
// heights refined to the tolerance, then the samples the curvature needs
// added (EcefRefinement.h).
BuiltTile build_tile(const Reader& reader, const TileId& id, double tolerance, double step, bool normals,
                     bool always) {
    BuiltTile built;
    const int x = id.x, y = id.y;
    FloatMap map(S + 1, S + 1);
    const TileSquare square = tile_square(id.z, x, y);
    TileHeights heights(reader, id.z, x, y, &map.cell(0, 0));
    built.raster = raster_heights_in(reader, heights, id);
    if (!built.raster && !always) return built;
    built.present = true;
    // Sides: north, south (horizontal lines y + 1 and y), west, east
    // (vertical lines x and x + 1).
    const std::vector<float>* raw[4] = {&heights.horizontal(y + 1, x), &heights.horizontal(y, x),
                                        &heights.vertical(x, y), &heights.vertical(x + 1, y)};
    const double nw = heights.corner(x, y + 1), ne = heights.corner(x + 1, y + 1);
    const double sw = heights.corner(x, y), se = heights.corner(x + 1, y);
    const std::vector<float> north = TileHeights::filled(*raw[0], nw, ne);
    const std::vector<float> south = TileHeights::filled(*raw[1], sw, se);
    const std::vector<float> west = TileHeights::filled(*raw[2], nw, sw);
    const std::vector<float> east = TileHeights::filled(*raw[3], ne, se);
    for (int k = 0; k <= S; ++k) {
        map.cell(k, 0) = north[k];
        map.cell(k, S) = south[k];
        map.cell(0, k) = west[k];
        map.cell(S, k) = east[k];
    }
    map.compute_range();

    const tiled::TileSides sides{side_points(id.z, true, x, y + 1, north, tolerance, step),
                                 side_points(id.z, true, x, y, south, tolerance, step),
                                 side_points(id.z, false, x, y, west, tolerance, step),
                                 side_points(id.z, false, x + 1, y, east, tolerance, step)};
    const tiled::TileMesh mesh = tiled::refine_tile(map, sides, tolerance);
    const ecef::TileFrame frame(id.z, x, y, S);
    ecef::EcefRefinement curved(frame, map, mesh, step);
    curved.refine(tolerance);

    QuantizedTile tile;
    tile.west = square.west, tile.south = square.south, tile.east = square.east, tile.north = square.north;
    for (const auto& v : curved.vertices()) {
        tile.u.push_back(static_cast<std::uint16_t>(ecef::TileFrame::quantized(v.x, S)));
        tile.v.push_back(static_cast<std::uint16_t>(ecef::TileFrame::quantized(S - v.y, S)));
        tile.heights.push_back(v.z);
    }
    // Counter-clockwise with rows running down is clockwise with v north.
    const std::vector<std::uint32_t>& corners = curved.triangles();
    for (std::size_t t = 0; t + 2 < corners.size(); t += 3) {
        tile.triangles.push_back(corners[t]);
        tile.triangles.push_back(corners[t + 2]);
        tile.triangles.push_back(corners[t + 1]);
    }
    QuantizedMeshOptions options;
    options.normals = normals;
    options.height_step = step;
    // No metadata extension: a viewer that meets one in a tile takes the
    // layer to announce its availability tile by tile (metadataAvailability)
    // and fails the tile otherwise. The tile's error bound is its zoom's
    // tolerance.
    const std::vector<std::uint8_t> plain = encode_quantized_mesh(tile, options);
    built.bytes = gzip_bytes(plain);
    built.largest_error = std::max(mesh.largest_error, curved.largest_error());
    built.vertices = tile.u.size();
    built.triangles = tile.triangles.size() / 3;
    built.plain_bytes = plain.size();
    return built;
}

// Which tiles have heights of the raster's own, found once each whichever
// thread asks first (the answer is the tile's alone, so the order of the
// asking changes nothing). A tile without them is written when it is one of
// zoom 0's two, or beside one that has them (sides or corners, across the
// antimeridian): a viewer draws that neighbour next to the raster's tile,
// and from the tile itself, whose side it shares exactly, not from an
// ancestor upsampled, whose error is its own zoom's. The neighbours of the
// tiles so written have parents written too (a neighbour's parent is its
// neighbour's parent's neighbour), so the layer's tiles are whole under
// their parents.
class RasterTiles {
public:
    explicit RasterTiles(const CandidateTiles& inner) : inner_(inner) {}

    void record(const TileId& id, bool raster) {
        const std::lock_guard<std::mutex> lock(lock_);
        known_[key(id)] = raster;
    }
    bool has_heights(const Reader& reader, const TileId& id) {
        if (!inner_.contains(id)) return false;
        {
            const std::lock_guard<std::mutex> lock(lock_);
            if (auto it = known_.find(key(id)); it != known_.end()) return it->second;
        }
        FloatMap map(S + 1, S + 1);
        TileHeights heights(reader, id.z, id.x, id.y, &map.cell(0, 0));
        const bool raster = raster_heights_in(reader, heights, id);
        record(id, raster);
        return raster;
    }
    bool beside_heights(const Reader& reader, const TileId& id) {
        const int columns = 2 << id.z, rows = 1 << id.z;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const TileId next{id.z, ((id.x + dx) % columns + columns) % columns, id.y + dy};
                if (next.y < 0 || next.y >= rows || next == id) continue;
                if (has_heights(reader, next)) return true;
            }
        return false;
    }

private:
    static std::uint64_t key(const TileId& id) {
        return (std::uint64_t(id.z) << 58) | (std::uint64_t(id.x) << 29) | std::uint64_t(id.y);
    }
    const CandidateTiles& inner_;
    std::mutex lock_;
    std::map<std::uint64_t, bool> known_;
};

std::string tile_path(const std::string& folder, const TileId& id) {
    return folder + "/" + std::to_string(id.z) + "/" + std::to_string(id.x) + "/" + std::to_string(id.y) + ".terrain";
}

// Empty on success, else the line that says what failed.
std::string write_bytes(const std::string& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) return "cannot make the folder of '" + path + "': " + ec.message();
    ReplacingFile file(path.c_str());
    if (!file.is_open()) return "cannot write '" + path + "': " + std::strerror(file.error());
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!file.commit(static_cast<bool>(file)))
        return "cannot write '" + path + "'" + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    return {};
}

// The extension ids of the tile file at `path`, or an error text.
std::string tile_extensions(const std::string& path, std::vector<int>& ids) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return "cannot read '" + path + "': " + ec.message();
    if (size > kLargestPlainTile) return "'" + path + "' is not a quantized-mesh tile (" + std::to_string(size) + " bytes)";
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) return "cannot read '" + path + "'";
    std::optional<std::vector<int>> found = tile_extension_ids(data.data(), data.size());
    if (!found) return "'" + path + "' is not a quantized-mesh tile";
    ids = std::move(*found);
    return {};
}

// The tiles a layer.json lists, by zoom, and the extension ids they carry.
struct LayerTiles {
    std::map<int, std::vector<std::pair<int, int>>> zooms;
    std::vector<int> ids;
    std::size_t count = 0;

    void add(const TileId& id) {
        zooms[id.z].push_back({id.x, id.y});
        ++count;
    }
};

std::vector<int> extension_ids(bool normals) { return normals ? std::vector<int>{1} : std::vector<int>{}; }

// The tiles in `folder` as its z/x/y.terrain files (names as the tool
// writes them: "05" or "00" is no zoom), each read for its extensions
// (which must agree); empty on success, else the problem.
std::string scan_tiles(const std::string& folder, LayerTiles& tiles) {
    std::error_code ec;
    for (const auto& z_entry : fs::directory_iterator(folder, ec)) {
        const std::string z_name = z_entry.path().filename().string();
        if (!parse_count(z_name, kHighestZoom) || !z_entry.is_directory()) continue;
        for (const auto& x_entry : fs::directory_iterator(z_entry.path(), ec)) {
            const std::string x_name = x_entry.path().filename().string();
            if (!x_entry.is_directory()) continue;
            for (const auto& y_entry : fs::directory_iterator(x_entry.path(), ec)) {
                const std::optional<TileId> id = tile_of_path(z_name, x_name, y_entry.path().filename().string());
                if (!id || !y_entry.is_regular_file()) continue;
                std::vector<int> ids;
                if (const std::string problem = tile_extensions(y_entry.path().string(), ids); !problem.empty())
                    return problem;
                if (tiles.count == 0) tiles.ids = ids;
                if (ids != tiles.ids)
                    return "the tiles in '" + folder + "' do not all carry the same extensions ('" +
                           y_entry.path().string() + "' differs): build them with the same options";
                tiles.add(*id);
            }
            if (ec) break;
        }
        if (ec) break;
    }
    if (ec) return "cannot read the folder '" + folder + "': " + ec.message();
    return {};
}

// layer.json of `tiles` in `folder`: the same tiles give the same bytes,
// whether a whole run or the merge of its shards lists them.
int write_layer(const std::string& folder, LayerTiles tiles, bool quiet) {
    std::error_code ec;
    if (tiles.count == 0) return fail(EXIT_INPUT, "'" + folder + "' holds no tiles (z/x/y.terrain)");
    auto& zooms = tiles.zooms;
    for (auto& [z, list] : zooms) std::sort(list.begin(), list.end());

    LayerDescription layer;
    fs::path canonical = fs::weakly_canonical(fs::absolute(folder), ec);
    layer.name = canonical.filename().string();
    if (layer.name.empty()) layer.name = "terrain";
    layer.minzoom = zooms.begin()->first;
    layer.maxzoom = zooms.rbegin()->first;
    // The data's bounds: the squares of the finest tiles.
    const auto& finest = zooms.rbegin()->second;
    layer.west = 180, layer.south = 90, layer.east = -180, layer.north = -90;
    for (const auto& [x, y] : finest) {
        const TileSquare s = tile_square(layer.maxzoom, x, y);
        layer.west = std::min(layer.west, s.west), layer.south = std::min(layer.south, s.south);
        layer.east = std::max(layer.east, s.east), layer.north = std::max(layer.north, s.north);
    }
    for (const int id : tiles.ids) {
        if (id == 1) layer.extensions.push_back("octvertexnormals");
        if (id == 4) layer.extensions.push_back("metadata");
    }
    layer.available.resize(static_cast<std::size_t>(layer.maxzoom) + 1);
    for (auto& [z, list] : zooms) layer.available[static_cast<std::size_t>(z)] = availability_rects(list);
    const std::string path = folder + "/layer.json";
    if (const std::string problem = write_bytes(path, layer_json(layer)); !problem.empty())
        return fail(EXIT_OUTPUT, problem);
    if (!quiet)
        std::cerr << "optiland: layer.json of " << tiles.count << " tiles, zooms " << layer.minzoom << " to "
                  << layer.maxzoom << " -> " << path << std::endl;
    return EXIT_OK;
}

// The merge: the tiles of the shard lists in `folder`, when every shard of
// one run has finished; a folder without shard lists is scanned for its
// tiles instead.
int merge_layer(const std::string& folder, bool quiet) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return fail(EXIT_INPUT, "'" + folder + "' is not a folder");
    PyramidFolder claim;
    if (const FolderProblem problem = claim.lock_for_merge(folder); problem.code != EXIT_OK)
        return fail(problem.code, problem.text);
    std::vector<ShardList> lists;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const std::optional<ShardName> named = parse_shard_list_name(name);
        if (!named) continue;
        const std::string path = entry.path().string();
        std::string bytes;
        if (valid_shard(named->shard, named->shards)) {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (!in.eof() && in.fail()) return fail(EXIT_INPUT, "cannot read '" + path + "'");
        }
        ShardList list;
        if (const std::string problem = read_named_shard_list(path, *named, bytes, list); !problem.empty())
            return fail(EXIT_INPUT, problem);
        lists.push_back(std::move(list));
    }
    if (ec) return fail(EXIT_INPUT, "cannot read the folder '" + folder + "': " + ec.message());
    LayerTiles tiles;
    if (lists.empty()) {
        if (const std::string problem = scan_tiles(folder, tiles); !problem.empty()) return fail(EXIT_INPUT, problem);
        return write_layer(folder, std::move(tiles), quiet);
    }
    const MergedTiles merged = merge_shard_lists(
        std::move(lists),
        [&folder](const TileId& id) {
            std::error_code exists_ec;
            return fs::is_regular_file(tile_path(folder, id), exists_ec);
        },
        folder);
    if (!merged.problem.empty()) return fail(EXIT_INPUT, merged.problem);
    for (const TileId& id : merged.tiles) tiles.add(id);
    tiles.ids = extension_ids(merged.normals);
    return write_layer(folder, std::move(tiles), quiet);
}

// Band 1's cells in memory, when they fit: at most 2 GiB and at most a
// quarter of the memory the process may still take.
class RasterCopy {
public:
    bool loaded() const { return cells_ != nullptr; }

    // A memory dataset over the cells with `source`'s size, georeferencing
    // and band 1's type.
    Dataset dataset(GDALDataset& source) const {
        GDALDriver* mem = memory_driver();
        if (mem == nullptr) return nullptr;
        Dataset d(mem->Create("", width_, height_, 0, type_, nullptr));
        if (d == nullptr) return nullptr;
        char pointer[64];
        std::snprintf(pointer, sizeof pointer, "DATAPOINTER=%p", static_cast<const void*>(cells_.get()));
        const char* band_options[] = {pointer, nullptr};
        if (d->AddBand(type_, const_cast<char**>(band_options)) != CE_None) return nullptr;
        double gt[6];
        if (source.GetGeoTransform(gt) != CE_None || d->SetGeoTransform(gt) != CE_None) return nullptr;
        if (d->SetSpatialRef(source.GetSpatialRef()) != CE_None) return nullptr;
        return d;
    }

private:
    friend std::string copy_raster(GDALDataset& source, RasterCopy& copy);
    // Not cleared first: each page is first touched by the strip read into
    // it, as the cache gives up that strip's blocks.
    std::unique_ptr<std::byte[]> cells_;
    int width_ = 0, height_ = 0;
    GDALDataType type_ = GDT_Unknown;
};

// Empty when the cells are copied or are left in the file (too large, or a
// type a memory band cannot take over), else what failed.
std::string copy_raster(GDALDataset& source, RasterCopy& copy) {
    GDALRasterBand* band = source.GetRasterBand(1);
    const GDALDataType type = band->GetRasterDataType();
    const int size = GDALGetDataTypeSizeBytes(type);
    if (size <= 0 || GDALDataTypeIsComplex(type)) return {};
    // A band with a mask of its own (not merely its nodata value) stays in
    // the file, where the warper finds the mask as it always has.
    const int mask = band->GetMaskFlags();
    if (!(mask & GMF_ALL_VALID) && !(mask & GMF_NODATA)) return {};
    const std::uint64_t bytes = std::uint64_t(source.GetRasterXSize()) * std::uint64_t(source.GetRasterYSize()) * size;
    if (bytes > (std::uint64_t(2) << 30) || bytes > memory_room().bytes / 4) return {};
    try {
        copy.cells_.reset(new std::byte[bytes]);
    } catch (const std::bad_alloc&) {
        copy.cells_.reset();
        return {};
    }
    copy.width_ = source.GetRasterXSize();
    copy.height_ = source.GetRasterYSize();
    copy.type_ = type;
    // A strip of rows at a time, the blocks read for each (most still in the
    // cache from the reading of the heights' range) dropped after it: the
    // block cache and the copy do not both hold the raster whole.
    int block_width = 0, block_height = 0;
    band->GetBlockSize(&block_width, &block_height);
    const std::uint64_t row_bytes = std::uint64_t(copy.width_) * size;
    const int strip = static_cast<int>(std::max<std::uint64_t>(
        std::max(1, block_height), (std::uint64_t(64) << 20) / std::max<std::uint64_t>(1, row_bytes) /
                                       std::max(1, block_height) * std::max(1, block_height)));
    for (int row = 0; row < copy.height_; row += strip) {
        const int rows = std::min(strip, copy.height_ - row);
        if (band->RasterIO(GF_Read, 0, row, copy.width_, rows, copy.cells_.get() + row * row_bytes, copy.width_, rows,
                           type, 0, 0, nullptr) != CE_None) {
            copy.cells_.reset();
            return "cannot read its heights";
        }
        // The blocks' memory goes back to the system, not to the heap: the
        // copy's pages take its place.
        source.FlushCache();
        malloc_trim(0);
    }
    return {};
}

// Band 1's lowest and highest heights (scale and offset applied), read in
// full.
bool height_range(GDALRasterBand& band, const RasterFacts& facts, double& lowest, double& highest) {
    double range[2];
    if (band.ComputeRasterMinMax(FALSE, range) != CE_None) return false;
    if (!std::isfinite(range[0]) || !std::isfinite(range[1])) {
        // GDAL's range takes infinities in; the cells without a finite
        // number are cells without a height (see the warp), so the range
        // is that of the others, read row by row.
        const int width = band.GetXSize(), rows = band.GetYSize();
        std::vector<double> row(static_cast<std::size_t>(width));
        range[0] = std::numeric_limits<double>::infinity();
        range[1] = -range[0];
        for (int y = 0; y < rows; ++y) {
            if (band.RasterIO(GF_Read, 0, y, width, 1, row.data(), width, 1, GDT_Float64, 0, 0, nullptr) != CE_None)
                return false;
            for (const double v : row)
                if (std::isfinite(v) && !(facts.has_nodata && v == facts.nodata))
                    range[0] = std::min(range[0], v), range[1] = std::max(range[1], v);
        }
    }
    const double a = range[0] * facts.scale + facts.offset, b = range[1] * facts.scale + facts.offset;
    lowest = std::min(a, b);
    highest = std::max(a, b);
    return std::isfinite(lowest) && std::isfinite(highest);
}

// The tiles a run wrote, as runs of consecutive indices of its share (a
// raster's tiles come in long runs, row by row): what the shard list and
// layer.json are made from, without a flag for every candidate. Written
// from all threads.
class WrittenTiles {
public:
    void add(std::uint64_t k) {
        const std::lock_guard<std::mutex> lock(lock_);
        ++count_;
        auto after = runs_.upper_bound(k);
        if (after != runs_.begin()) {
            auto before = std::prev(after);
            if (before->second == k) {
                before->second = k + 1;
                if (after != runs_.end() && after->first == k + 1) {
                    before->second = after->second;
                    runs_.erase(after);
                }
                return;
            }
        }
        if (after != runs_.end() && after->first == k + 1) {
            const std::uint64_t end = after->second;
            runs_.erase(after);
            runs_.emplace(k, end);
            return;
        }
        runs_.emplace(k, k + 1);
    }
    std::uint64_t count() const { return count_; }
    // Calls f(k) for each index written, in order (once the threads are done).
    template <class F>
    void each(F f) const {
        for (const auto& [first, end] : runs_)
            for (std::uint64_t k = first; k < end; ++k) f(k);
    }

private:
    std::mutex lock_;
    std::map<std::uint64_t, std::uint64_t> runs_; // first index -> one past the last
    std::uint64_t count_ = 0;
};

// What the run may hold for each tile of its share it writes, at most: its
// run of indices (a node of WrittenTiles, when the tiles around it are not
// written), its place in the layer's lists and its line of a shard list,
// and whether it has the raster's heights (a node of RasterTiles).
constexpr double kListedTileBytes = 160;

// What each thread holds beside its stack: its windows of the raster (a
// decimated zoom's cells and the strip of rows it merges them from, or the
// raster's own cells under a fine tile), the warper's buffers and masks
// over them, the tile's grid and its refinement.
constexpr std::uint64_t kThreadWindowBytes = std::uint64_t(32) << 20;

std::string tile_name(const TileId& id) {
    return std::to_string(id.z) + "/" + std::to_string(id.x) + "/" + std::to_string(id.y);
}

int build_pyramid(const TilesOptions& options);

} // namespace

int run_tiles(const TilesOptions& options) {
    if (options.merge_layer) return merge_layer(options.output, options.quiet);
    // Whatever fails on the way, out of memory or threads included, ends the
    // run with its line and code: never an abort, never a layer.json of a
    // run that did not finish.
    try {
        return build_pyramid(options);
    } catch (const std::bad_alloc&) {
        return fail(EXIT_INPUT, "not enough memory to build the tiles of input '" + options.input + "'");
    } catch (const std::system_error& e) {
        return fail(EXIT_INPUT, "cannot build the tiles of input '" + options.input + "': " + e.what());
    } catch (const std::exception& e) {
        return fail(EXIT_INPUT, "cannot build the tiles of input '" + options.input + "': " + e.what());
    }
}

namespace {

int build_pyramid(const TilesOptions& options) {
    // Each tile's mesh takes its pools' 2 MiB blocks and gives them back a
    // moment later, touching a few pages of each: as huge pages, every block
    // would be cleared whole by the kernel first, which cost more than the
    // tiles themselves once all cores ask for it at once.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string named = "input '" + options.input + "'";

    // One dataset a thread, the first opened as the mesh command opens it.
    OpenedRaster opened = open_elevation_raster(options.input, options.input_driver);
    if (opened.dataset == nullptr) return fail(EXIT_INPUT, opened.error);
    // No tile, layer.json or shard list may land on a file of the input.
    const InputFiles inputs(options.input, dataset_files(*opened.dataset));
    const bool sharded = options.shards > 1;
    if (const std::string refusal = inputs.refusal(
            options.output + "/" + (sharded ? shard_list_name(options.shard, options.shards) : "layer.json"),
            sharded ? "the shard list" : "the layer description");
        !refusal.empty())
        return fail(EXIT_USAGE, refusal);
    double gt[6];
    if (opened.dataset->GetGeoTransform(gt) != CE_None)
        return fail(EXIT_INPUT, named + " has no geotransform: tiles need its place on the globe");
    if (opened.dataset->GetSpatialRef() == nullptr || opened.dataset->GetSpatialRef()->IsEmpty())
        return fail(EXIT_INPUT, named + " has no coordinate reference system: tiles need its place on the globe");

    RasterFacts facts;
    GDALRasterBand* band = opened.dataset->GetRasterBand(1);
    int has = 0;
    facts.outside_height = options.outside_height;
    facts.nodata = band->GetNoDataValue(&has);
    facts.has_nodata = has != 0;
    facts.scale = band->GetScale(&has);
    if (!has) facts.scale = 1.0;
    facts.offset = band->GetOffset(&has);
    if (!has) facts.offset = 0.0;
    if (!height_range(*band, facts, facts.fill, facts.highest)) return fail(EXIT_INPUT, named + " has no valid height" + gdal_detail());

    const std::string wkt = wgs84_wkt();
    // The first reader finds the raster's place; the others, one a thread
    // up to the number of tiles, open it again.
    std::vector<Reader> readers(1);
    const std::string driver = opened.dataset->GetDriver()->GetDescription();
    readers[0].dataset.reset(opened.dataset.release());
    auto prepare = [&](Reader& reader) {
        reader.transformer = make_transformer(*reader.dataset, wkt);
        reader.facts = &facts;
        return reader.transformer != nullptr;
    };
    if (!prepare(readers[0]))
        return fail(EXIT_INPUT, named + ": no transformation from its coordinate reference system to longitude "
                                        "and latitude" + gdal_detail());
    {
        double suggested[6], extent[4];
        int pixels = 0, lines = 0;
        if (GDALSuggestedWarpOutput2(GDALDataset::ToHandle(readers[0].dataset.get()), GDALGenImgProjTransform,
                                     readers[0].transformer.get(), suggested, &pixels, &lines, extent, 0) != CE_None)
            return fail(EXIT_INPUT, named + ": its bounds in longitude and latitude are unknown" + gdal_detail());
        facts.west = extent[0], facts.south = extent[1], facts.east = extent[2], facts.north = extent[3];
        facts.resolution = suggested[1];
        facts.cell_metres = suggested[1] * std::numbers::pi * 6378137.0 / 180.0;
        facts.width = readers[0].dataset->GetRasterXSize();
        facts.height = readers[0].dataset->GetRasterYSize();
    }

    const int native = native_zoom(facts.resolution);
    const int max_zoom = options.max_zoom >= 0 ? options.max_zoom : std::max(options.min_zoom, native);
    const double e0 = options.tolerance_at_zoom0 >= 0 ? options.tolerance_at_zoom0 : default_tolerance_at_zoom0();
    // The tiles over the raster's bounds, and one more all round: their
    // neighbours, of which those beside the raster's heights are written.
    const CandidateTiles over_raster(options.min_zoom, max_zoom, facts.west, facts.south, facts.east, facts.north);
    const CandidateTiles candidates(options.min_zoom, max_zoom, facts.west, facts.south, facts.east, facts.north, 1);
    RasterTiles raster_tiles(over_raster);
    const std::uint64_t share_count = CandidateTiles::share_size(candidates.size(), options.shard, options.shards);
    auto share_tile = [&](std::uint64_t k) {
        return candidates[CandidateTiles::share_index(k, options.shard, options.shards)];
    };
    // Zooms much finer than the raster only interpolate between its cells,
    // four times the tiles a zoom: asked for by mistake, they would run on
    // for hours.
    if (max_zoom > native + kOversampleZooms && !options.oversample) {
        char cell[32];
        std::snprintf(cell, sizeof cell, "%.3g", facts.resolution * std::numbers::pi * 6378137.0 / 180.0);
        return fail(EXIT_USAGE, "zoom " + std::to_string(max_zoom) + " is " + std::to_string(max_zoom - native) +
                                    " finer than " + named + "'s native zoom " + std::to_string(native) +
                                    " (cells of about " + cell + " m): its " +
                                    std::to_string(candidates.size_of_zoom(max_zoom)) +
                                    " tiles would only interpolate between the cells; build zooms up to " +
                                    std::to_string(native + kOversampleZooms) + ", or add --oversample");
    }
    // The list of the tiles written grows with them: refused up front when
    // the most it could take does not fit.
    const double listed = static_cast<double>(share_count) * kListedTileBytes;
    if (const MemoryRoom room = memory_room(); listed + RUN_ALLOWANCE > static_cast<double>(room.bytes))
        return fail(EXIT_INPUT, "not enough memory for the " + std::to_string(share_count) + " tiles of zooms " +
                                    std::to_string(options.min_zoom) + " to " + std::to_string(max_zoom) +
                                    " over " + named + ": listing them needs up to " + shown_bytes(listed) +
                                    ", and " + shown_bytes(static_cast<double>(room.bytes)) + " is left" +
                                    (room.bound.empty() ? "" : " " + room.bound) + "; build fewer zooms or shards of them");

    // A raster that fits comfortably in memory is read once, whole, and
    // every thread warps from that copy (a memory dataset of its own over
    // the same cells): no reading of the same blocks by every thread, no
    // block cache shared by all of them. The cells are the file's own, so
    // the tiles are the same bytes either way.
    RasterCopy copy;
    if (const std::string problem = copy_raster(*readers[0].dataset, copy); !problem.empty())
        return fail(EXIT_INPUT, named + ": " + problem + gdal_detail());
    // One thread a tile at most, and no more than the memory left holds,
    // each with its stack and its windows.
    const std::uint64_t wanted = std::max<std::uint64_t>(1, std::min<std::uint64_t>(options.threads, share_count));
    std::uint64_t fitting = 1;
    if (const MemoryRoom room = memory_room(); room.bytes > RUN_ALLOWANCE + listed)
        fitting = std::max<std::uint64_t>(
            1, (room.bytes - RUN_ALLOWANCE - static_cast<std::uint64_t>(listed)) / (thread_bytes() + kThreadWindowBytes));
    std::size_t thread_count = static_cast<std::size_t>(std::min(wanted, fitting));
    if (thread_count < wanted && !options.quiet)
        std::cerr << "optiland: note: " << wanted << " threads would not fit in the memory left ("
                  << shown_bytes(static_cast<double>(memory_room().bytes)) << "): building on " << thread_count
                  << std::endl;
    readers.resize(thread_count);
    for (std::size_t t = 0; t < readers.size(); ++t) {
        if (copy.loaded()) {
            readers[t].dataset = copy.dataset(*readers[0].dataset);
            if (readers[t].dataset == nullptr)
                return fail(EXIT_INPUT, "cannot hold " + named + " in memory" + gdal_detail());
        } else if (t > 0) {
            const char* allowed[] = {driver.c_str(), nullptr};
            readers[t].dataset.reset(GDALDataset::Open(options.input.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, allowed));
            if (readers[t].dataset == nullptr) return fail(EXIT_INPUT, "cannot open " + named + " again" + gdal_detail());
        }
        if (t > 0 || copy.loaded())
            if (!prepare(readers[t]))
                return fail(EXIT_INPUT, named + ": no transformation to longitude and latitude" + gdal_detail());
    }
    // readers[0]'s file dataset, replaced by its copy, is closed now.
    if (!options.quiet) {
        std::cerr << "optiland: up to " << share_count << " tiles of zooms " << options.min_zoom << " to " << max_zoom;
        if (options.shards > 1) std::cerr << " (shard " << options.shard << "/" << options.shards << " of " << candidates.size() << ")";
        std::cerr << " on " << thread_count << " threads -> " << options.output << std::endl;
    }

    // Tiles in the share's order, taken by the threads as they come free;
    // each tile's bytes depend on the tile alone.
    job.active_mask = &job.default_mask;
    std::atomic<std::uint64_t> next{0}, done{0};
    WrittenTiles wrote; // by share index, each added by the one thread that builds the tile
    // The folder, locked against other runs (but the other shards of this
    // one) and checked to hold tiles of this run's options alone.
    PyramidFolder claim;
    if (const FolderProblem problem = claim.claim_for_run(options.output, options.shard, options.shards, e0,
                                                          options.normals, options.overwrite, options.outside_height);
        problem.code != EXIT_OK)
        return fail(problem.code, problem.text);
    // A shard's list from an earlier run goes first: only a shard that
    // finishes leaves one.
    const std::string shard_list = options.output + "/" + shard_list_name(options.shard, options.shards);
    if (options.shards > 1) {
        std::error_code ec;
        fs::remove(shard_list, ec);
        if (ec) return fail(EXIT_OUTPUT, "cannot remove the old shard list '" + shard_list + "': " + ec.message());
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> plain_bytes{0}, gzip_bytes_total{0}, triangles{0};
    std::mutex failure_lock;
    std::string failure;
    int failure_code = EXIT_OK;
    auto work = [&](const Reader& reader) {
        for (std::uint64_t k; !stop && (k = next++) < share_count; done++) {
            const TileId id = share_tile(k);
            try {
                const double tolerance = tolerance_at_zoom(e0, id.z);
                const double step = height_step(tolerance, facts);
                BuiltTile tile = build_tile(reader, id, tolerance, step, options.normals, id.z == 0);
                if (over_raster.contains(id)) raster_tiles.record(id, tile.raster);
                if (!tile.present && raster_tiles.beside_heights(reader, id))
                    tile = build_tile(reader, id, tolerance, step, options.normals, true);
                if (!tile.present) continue;
                const std::string path = tile_path(options.output, id);
                const std::string refusal = inputs.refusal(path, "tile");
                const std::string problem =
                    refusal.empty() ? write_bytes(path, std::string(tile.bytes.begin(), tile.bytes.end())) : refusal;
                if (!problem.empty()) {
                    const std::lock_guard<std::mutex> lock(failure_lock);
                    if (failure.empty()) failure = problem, failure_code = refusal.empty() ? EXIT_OUTPUT : EXIT_USAGE;
                    stop = true;
                    continue;
                }
                wrote.add(k);
                plain_bytes += tile.plain_bytes;
                gzip_bytes_total += tile.bytes.size();
                triangles += tile.triangles;
            } catch (const std::bad_alloc&) {
                const std::lock_guard<std::mutex> lock(failure_lock);
                if (failure.empty()) failure = "tile " + tile_name(id) + ": not enough memory", failure_code = EXIT_INPUT;
                stop = true;
            } catch (const std::exception& e) {
                const std::lock_guard<std::mutex> lock(failure_lock);
                if (failure.empty()) {
                    const bool warp = dynamic_cast<const WarpFailed*>(&e) != nullptr;
                    failure = "tile " + tile_name(id) + ": " +
                              (warp ? "GDAL could not warp " + named + gdal_detail() : std::string(e.what()));
                    failure_code = warp ? EXIT_INPUT : EXIT_OUTPUT;
                }
                stop = true;
            }
        }
    };
    {
        ProgressLine progress(!options.quiet);
        auto show = [&] {
            if (progress.active())
                progress.show("refining: " + std::to_string(done.load()) + " of " + std::to_string(share_count) +
                              " tiles on " + std::to_string(thread_count) + " threads");
        };
        // The threads that the system gives: with fewer than asked for, the
        // tiles are the same, only later.
        std::vector<std::thread> threads;
        std::atomic<std::size_t> finished{0};
        std::string refused;
        for (std::size_t t = 0; t < thread_count; ++t) {
            try {
                threads.emplace_back([&, t] {
                    work(readers[t]);
                    ++finished;
                });
            } catch (const std::system_error& e) {
                refused = e.what();
                break;
            }
        }
        if (threads.empty()) return fail(EXIT_INPUT, "cannot start a thread to build the tiles: " + refused);
        if (threads.size() < thread_count && !options.quiet)
            std::cerr << "optiland: note: the system gave " << threads.size() << " of " << thread_count
                      << " threads (" << refused << ")" << std::endl;
        thread_count = threads.size();
        for (int round = 0; finished < threads.size(); ++round) {
            if (round % 4 == 0) show();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        for (std::thread& t : threads) t.join();
        show();
    }
    if (!failure.empty()) return fail(failure_code, failure);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!options.quiet) {
        std::ostringstream summary;
        summary << "optiland: " << wrote.count() << " tiles of zooms " << options.min_zoom << " to " << max_zoom;
        if (options.shards > 1) summary << " (shard " << options.shard << "/" << options.shards << ")";
        summary << ", " << share_count - wrote.count() << " without heights left out, " << triangles.load()
                << " triangles, " << plain_bytes.load() << " bytes (" << gzip_bytes_total.load() << " gzip), ";
        summary.precision(3);
        summary << std::fixed << seconds << " s, " << (seconds > 0 ? static_cast<double>(wrote.count()) / seconds : 0.0)
                << " tiles/s on " << thread_count << " threads -> " << options.output;
        std::cerr << summary.str() << std::endl;
    }
    if (options.shards > 1) {
        std::string list = "optiland tiles shard " + std::to_string(options.shard) + " of " +
                           std::to_string(options.shards) + "\n" +
                           run_line(options.min_zoom, max_zoom, e0, options.normals, options.outside_height) + "\n";
        wrote.each([&](std::uint64_t k) {
            const TileId id = share_tile(k);
            list += "tile " + std::to_string(id.z) + " " + std::to_string(id.x) + " " + std::to_string(id.y) + "\n";
        });
        list += "end " + std::to_string(wrote.count()) + "\n";
        if (const std::string problem = write_bytes(shard_list, list); !problem.empty())
            return fail(EXIT_OUTPUT, problem);
        return EXIT_OK;
    }
    if (wrote.count() == 0) return fail(EXIT_INPUT, named + " gives no tile with heights at zooms " +
                                                         std::to_string(options.min_zoom) + " to " + std::to_string(max_zoom));
    // The layer lists the tiles of this run alone, not others an older run
    // may have left in the folder.
    LayerTiles tiles;
    wrote.each([&](std::uint64_t k) { tiles.add(share_tile(k)); });
    tiles.ids = extension_ids(options.normals);
    return write_layer(options.output, std::move(tiles), options.quiet);
}

} // namespace
