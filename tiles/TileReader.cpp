#include "tiles/TileReader.h"

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace {

constexpr int S = kTileSamples;
constexpr float kNoHeight = std::numeric_limits<float>::quiet_NaN();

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

} // namespace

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

void TransformerDeleter::operator()(void* t) const { GDALDestroyGenImgProjTransformer(t); }

Transformer make_transformer(GDALDataset& dataset, const std::string& wkt) {
    const std::string dst = "DST_SRS=" + wkt;
    const char* options[] = {dst.c_str(), nullptr};
    return Transformer(GDALCreateGenImgProjTransformer2(GDALDataset::ToHandle(&dataset), nullptr,
                                                        const_cast<char**>(options)));
}

namespace {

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

// The warps of one reader's dataset (see TileReader).
struct RasterWarp {
    const Dataset& dataset;
    const RasterFacts& facts;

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
        double source_nodata = facts.has_nodata ? facts.nodata : std::numeric_limits<double>::quiet_NaN();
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
        if (facts.scale != 1.0 || facts.offset != 0.0)
            for (int k = 0; k < columns * rows; ++k)
                if (!std::isnan(out[k])) out[k] = static_cast<float>(out[k] * facts.scale + facts.offset);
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
        if (!facts.has_nodata) return true;
        const double n = facts.nodata;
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
        const int width = facts.width, height = facts.height;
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
};

} // namespace

bool TileReader::warp_lattice(int z, std::int64_t column, std::int64_t row, int columns, int rows, float* out,
                              std::size_t* heights) const {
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
    if (!RasterWarp{dataset, *facts}.warp(lattice, columns, rows, out, level)) return false;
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

bool TileReader::warp_grid(double lon0, double lat0, double step, int columns, int rows, float* out) const {
    Lattice lattice(transformer.get(), lon0, lat0, step, 0.0, 0.0);
    return RasterWarp{dataset, *facts}.warp(lattice, columns, rows, out, Decimation{});
}

bool TileReader::has_heights_within(const TileSquare& square) const {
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

