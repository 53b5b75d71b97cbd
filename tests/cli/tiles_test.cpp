// optiland tiles: the pyramid of a small UTM raster with a nodata patch,
// decoded and judged tile by tile in Earth-centred coordinates against the
// raster as GDAL warps it onto each tile, the ellipsoid outside it
// (check_pyramid.py); shards, merge and thread counts byte for byte; the
// refusals.
#include <gtest/gtest.h>

#include <gdal_alg.h>
#include <fcntl.h>
#include <unistd.h>

#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/tool_runner.h"
#include "cli/fixtures.h"

#include <cpl_error.h>
#include "tiles/TilingScheme.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 160, kHeight = 120;
constexpr double kCell = 30.0;
constexpr double kOriginX = 500000.0, kOriginY = 4650000.0; // UTM 14N, about 42 N 99 W
constexpr double kScale = 0.1, kOffset = 100.0;
constexpr double kNodata = -32768.0;

// Hills and a ridge, a few hundred metres of relief.
double terrain_height(int x, int y) {
    return 300.0 + 120.0 * std::sin(x / 11.0) * std::cos(y / 17.0) + 2.0 * x - 1.5 * y +
           80.0 * std::exp(-((x - 110.0) * (x - 110.0) + (y - 80.0) * (y - 80.0)) / 200.0);
}

// A patch without heights wide enough to hold whole tiles of the finest
// zoom, and a corner of the raster.
bool is_hole(int x, int y) { return (x >= 40 && x < 115 && y >= 30 && y < 95) || (x < 5 && y < 5); }

// Int16 with a scale and an offset, so that the tool has to apply them.
void write_raster(const std::string& path, bool with_crs) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    ASSERT_NE(gtiff, nullptr);
    std::unique_ptr<GDALDataset> ds(gtiff->Create(path.c_str(), kWidth, kHeight, 1, GDT_Int16, nullptr));
    ASSERT_NE(ds, nullptr);
    double gt[6] = {kOriginX, kCell, 0.0, kOriginY, 0.0, -kCell};
    ds->SetGeoTransform(gt);
    if (with_crs) {
        OGRSpatialReference utm;
        utm.importFromEPSG(32614);
        ds->SetSpatialRef(&utm);
    }
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetScale(kScale);
    band->SetOffset(kOffset);
    band->SetNoDataValue(kNodata);
    std::vector<std::int16_t> stored(static_cast<std::size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            stored[static_cast<std::size_t>(y) * kWidth + x] = static_cast<std::int16_t>(
                is_hole(x, y) ? kNodata : std::round((terrain_height(x, y) - kOffset) / kScale));
    ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, kWidth, kHeight, stored.data(), kWidth, kHeight, GDT_Int16, 0, 0,
                             nullptr),
              CE_None);
}

// The raster's corners in longitude and latitude, as a box.
TileSquare raster_box() {
    OGRSpatialReference utm, wgs84;
    utm.importFromEPSG(32614);
    wgs84.importFromEPSG(4326);
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> t(OGRCreateCoordinateTransformation(&utm, &wgs84));
    TileSquare box{180, 90, -180, -90};
    for (double fx : {0.0, 0.5, 1.0})
        for (double fy : {0.0, 0.5, 1.0}) {
            double x = kOriginX + fx * kWidth * kCell, y = kOriginY - fy * kHeight * kCell;
            t->Transform(1, &x, &y);
            box.west = std::min(box.west, x), box.east = std::max(box.east, x);
            box.south = std::min(box.south, y), box.north = std::max(box.north, y);
        }
    return box;
}

// The raster as zoom z reads it: itself at the zooms whose sample spacing
// spans fewer than 8 of its cells (GDAL's suggested resolution for a warp to
// longitude and latitude), else merged into ceil(size / 2^k) cells a side
// over the same extent, k two less than log2 of the cells a spacing spans
// (cells at most a quarter of the spacing): made here by GDAL's average
// resampling (Float64, nodata kept), once a zoom, into `folder`.
std::string raster_at_zoom(const std::string& raster, int z, const std::string& folder) {
    GDALDatasetH source = GDALOpen(raster.c_str(), GA_ReadOnly);
    if (source == nullptr) return raster;
    const char* options[] = {"DST_SRS=EPSG:4326", nullptr};
    void* transformer = GDALCreateGenImgProjTransformer2(source, nullptr, const_cast<char**>(options));
    double suggested[6];
    int pixels = 0, lines = 0;
    GDALSuggestedWarpOutput(source, GDALGenImgProjTransform, transformer, suggested, &pixels, &lines);
    GDALDestroyGenImgProjTransformer(transformer);
    const double cells = std::ldexp(180.0, -z) / kTileSamples / suggested[1];
    const int width = GDALGetRasterXSize(source), height = GDALGetRasterYSize(source);
    if (cells < 8) {
        GDALClose(source);
        return raster;
    }
    const int factor = 1 << (std::ilogb(cells) - 2);
    const std::string path = folder + "/merged-" + std::to_string(z) + ".tif", wide = folder + "/float64.tif";
    auto translate = [](const std::string& to, GDALDatasetH from, std::vector<std::string> args) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        GDALTranslateOptions* parsed = GDALTranslateOptionsNew(argv.data(), nullptr);
        GDALClose(GDALTranslate(to.c_str(), from, parsed, nullptr));
        GDALTranslateOptionsFree(parsed);
    };
    if (!fs::exists(path)) {
        fs::create_directories(folder);
        // The average is taken in the band's own type (rounded to an Int16's
        // whole numbers): the cells are widened first.
        if (!fs::exists(wide)) translate(wide, source, {"-of", "GTiff", "-ot", "Float64"});
        GDALDatasetH widened = GDALOpen(wide.c_str(), GA_ReadOnly);
        translate(path, widened, {"-of", "GTiff", "-r", "average", "-outsize", std::to_string((width + factor - 1) / factor),
                                  std::to_string((height + factor - 1) / factor)});
        GDALClose(widened);
    }
    GDALClose(source);
    return path;
}

// The raster warped by GDAL's warp utility onto the tile's 65 x 65 samples
// (sample centres on the square's sides), heights with the band's scale and
// offset, NaN without one; written as raw float32 rows from the north.
void write_reference(const std::string& raster, const TileId& id, const std::string& path) {
    const TileSquare s = tile_square(id.z, id.x, id.y);
    const double half = 0.5 * (s.east - s.west) / kTileSamples;
    auto text = [](double v) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", v);
        return std::string(buffer);
    };
    const std::vector<std::string> args = {"-of", "MEM", "-t_srs", "EPSG:4326", "-te", text(s.west - half),
                                           text(s.south - half), text(s.east + half), text(s.north + half),
                                           "-ts", "65", "65", "-r", "bilinear", "-et", "0", "-ot", "Float32",
                                           "-dstnodata", "nan", "-wo", "XSCALE=1", "-wo", "YSCALE=1"};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The squares of the coarsest zooms reach latitudes that UTM does not
    // take: GDAL says so for each, and leaves those samples without height.
    CPLSetErrorHandler(CPLQuietErrorHandler);
    GDALWarpAppOptions* options = GDALWarpAppOptionsNew(argv.data(), nullptr);
    ASSERT_NE(options, nullptr);
    GDALDatasetH source = GDALOpen(raster.c_str(), GA_ReadOnly);
    ASSERT_NE(source, nullptr);
    int failed = 0;
    GDALDatasetH warped = GDALWarp("", nullptr, 1, &source, options, &failed);
    GDALWarpAppOptionsFree(options);
    ASSERT_NE(warped, nullptr);
    std::vector<float> samples(65 * 65);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(warped, 1), GF_Read, 0, 0, 65, 65, samples.data(), 65, 65, GDT_Float32,
                           0, 0),
              CE_None);
    GDALClose(warped);
    GDALClose(source);
    for (float& v : samples)
        if (!std::isnan(v)) v = static_cast<float>(v * kScale + kOffset);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                                static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// Every file under `folder` by its relative path, with its bytes; without
// the shards' lists of their tiles (.shard-K-of-N) and the folder's lock and
// record (.optiland-lock, .optiland-pyramid) unless asked for.
std::map<std::string, std::string> files_of(const std::string& folder, bool bookkeeping = false) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && (bookkeeping || (name.rfind(".shard-", 0) != 0 && name.rfind(".optiland-", 0) != 0)))
            files[fs::relative(entry.path(), folder).string()] = read_file(entry.path().string());
    }
    return files;
}

// The first "tile Z X Y" line of a shard's list.
std::string first_tile_line(const std::string& list_path) {
    const std::string list = read_file(list_path);
    const std::size_t at = list.find("\ntile ") + 1;
    return list.substr(at, list.find('\n', at) - at);
}

// `line` added to a shard's list before its end line, the end's count
// raised by one, as a list of one more tile would be.
void add_tile_line(const std::string& list_path, const std::string& line) {
    std::string list = read_file(list_path);
    const std::size_t end = list.rfind("end ");
    const int count = std::stoi(list.substr(end + 4));
    list = list.substr(0, end) + line + "\nend " + std::to_string(count + 1) + "\n";
    std::ofstream(list_path, std::ios::binary | std::ios::trunc) << list;
}

std::string shortest_text(double v) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

double figure(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? NAN : std::stod(json.substr(at + key.size() + 4));
}

} // namespace

TEST(Tiles, EveryTileMatchesTheWarpedRasterItsToleranceAndItsNeighbours) {
    TempFolder folder;
    const std::string raster = folder.path("utm.tif"), pyramid = folder.path("pyramid"), refs = folder.path("refs");
    write_raster(raster, true);
    const ToolRun run = run_optiland({"tiles", raster, pyramid, "--normals", "-q"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // References for every tile on the disk, and for every tile of the
    // finest zoom over the raster and one tile around it.
    std::set<std::tuple<int, int, int>> wanted;
    int finest = 0;
    for (const auto& [name, bytes] : files_of(pyramid)) {
        int z, x, y;
        if (std::sscanf(name.c_str(), "%d/%d/%d.terrain", &z, &x, &y) == 3) wanted.insert({z, x, y}), finest = std::max(finest, z);
    }
    ASSERT_GE(finest, 13) << "the default zooms reach the raster's 30 m cells";
    const TileSquare box = raster_box();
    const double size = 180.0 / (1 << finest);
    for (int x = static_cast<int>((box.west + 180) / size) - 1; x <= static_cast<int>((box.east + 180) / size) + 1; ++x)
        for (int y = static_cast<int>((box.south + 90) / size) - 1; y <= static_cast<int>((box.north + 90) / size) + 1; ++y)
            wanted.insert({finest, x, y});
    // The coarse zooms read the raster merged, as raster_at_zoom makes it.
    for (const auto& [z, x, y] : wanted)
        write_reference(raster_at_zoom(raster, z, folder.path("merged")), {z, x, y}, refs + "/" + std::to_string(z) + "/" + std::to_string(x) + "/" +
                                                std::to_string(y) + ".f32");

    const std::string report = command_output("/usr/bin/python3 " CHECK_PYRAMID_SCRIPT " '" + pyramid + "' '" + refs + "' " +
                                          shortest_text(default_tolerance_at_zoom0()) + " '" + raster + "'");
    EXPECT_NE(report.find("\"problems\": []"), std::string::npos) << report;
    EXPECT_GE(figure(report, "checked"), 20) << report;
    // Tiles without the raster's heights (the nodata patch, the ring round
    // the raster) are written beside those with them.
    EXPECT_GE(figure(report, "beside_written"), 8) << report;
    // Zooms next to each other meet within the skirts with room to spare:
    // the apron round the raster is sampled alike by both.
    EXPECT_LT(figure(report, "worst_gap_over_skirt"), 0.8) << report;
    EXPECT_GT(figure(report, "shared_vertices"), 0) << report;
    // The refinement used its room: the check is not met by a dense mesh.
    EXPECT_GT(figure(report, "worst_error_over_tolerance"), 0.3) << report;
    EXPECT_LT(figure(report, "normals_angle"), 5.0) << report;

    const std::string layer = read_file(pyramid + "/layer.json");
    EXPECT_NE(layer.find("\"extensions\": [\"octvertexnormals\"]"), std::string::npos) << layer;
    EXPECT_NE(layer.find("\"minzoom\": 0"), std::string::npos) << layer;
}

TEST(Tiles, ShardsAndThreadCountsGiveTheSameFilesAsOneRun) {
    TempFolder folder;
    const std::string raster = folder.path("utm.tif");
    write_raster(raster, true);
    auto tool = [&](std::vector<std::string> args) {
        const ToolRun run = run_optiland(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
    };
    tool({"tiles", raster, folder.path("whole/pyramid"), "--threads", "8", "-q"});
    tool({"tiles", raster, folder.path("single/pyramid"), "--threads", "1", "-q"});
    for (int k = 1; k <= 4; ++k) {
        const std::string shard = std::to_string(k) + "/4";
        tool({"tiles", raster, folder.path("shards/pyramid"), "--shard", shard, "--threads", "2", "-q"});
        tool({"tiles", raster, folder.path("apart" + std::to_string(k) + "/pyramid"), "--shard", shard, "-q"});
    }
    EXPECT_FALSE(fs::exists(folder.path("shards/pyramid/layer.json"))) << "a shard writes no layer.json";
    for (int k = 1; k <= 4; ++k)
        EXPECT_TRUE(fs::exists(folder.path("shards/pyramid/.shard-" + std::to_string(k) + "-of-4")));
    tool({"tiles", "--merge-layer", folder.path("shards/pyramid"), "-q"});

    const auto whole = files_of(folder.path("whole/pyramid"));
    ASSERT_GT(whole.size(), 20u);
    ASSERT_TRUE(whole.count("layer.json"));
    EXPECT_TRUE(whole == files_of(folder.path("single/pyramid"))) << "--threads 1 and 8 differ";
    EXPECT_TRUE(whole == files_of(folder.path("shards/pyramid"))) << "four shards and the merge differ from one run";
    // The shares are disjoint and together the whole.
    std::map<std::string, std::string> together;
    for (int k = 1; k <= 4; ++k)
        for (auto& [name, bytes] : files_of(folder.path("apart" + std::to_string(k) + "/pyramid")))
            EXPECT_TRUE(together.emplace(name, bytes).second) << name << " is in two shards";
    together["layer.json"] = whole.at("layer.json");
    EXPECT_TRUE(together == whole);
}

// layer.json lists the tiles of the run that writes it (or of the shards
// that the merge joins), never tiles an older run left in the folder; a
// merge with a shard missing or shards of two runs is refused.
TEST(Tiles, TheLayerListsTheTilesOfItsOwnRunAlone) {
    TempFolder folder;
    const std::string raster = folder.path("utm.tif");
    write_raster(raster, true);
    auto tool = [&](std::vector<std::string> args) { return run_optiland(args); };
    auto layer_of = [&](const std::string& pyramid) { return read_file(pyramid + "/layer.json"); };
    // What a run of zooms 0 to 12 alone writes, in a folder of its own.
    const std::string clean = folder.path("clean/pyramid"), reused = folder.path("reused/pyramid");
    ASSERT_EQ(tool({"tiles", raster, clean, "--zoom", "0-12", "-q"}).exit_code, 0);
    const std::string expected = layer_of(clean);
    ASSERT_NE(expected.find("\"maxzoom\": 12"), std::string::npos) << expected;

    // The same run after an older one of more zooms, whole and in shards.
    ASSERT_EQ(tool({"tiles", raster, reused, "-q"}).exit_code, 0);
    ASSERT_TRUE(fs::exists(reused + "/14"));
    ASSERT_EQ(tool({"tiles", raster, reused, "--zoom", "0-12", "-q"}).exit_code, 0);
    EXPECT_EQ(layer_of(reused), expected) << "a whole run";
    for (int k = 1; k <= 3; ++k)
        ASSERT_EQ(tool({"tiles", raster, reused, "--zoom", "0-12", "--shard", std::to_string(k) + "/3", "-q"}).exit_code, 0);
    fs::remove(reused + "/layer.json");
    ASSERT_EQ(tool({"tiles", "--merge-layer", reused, "-q"}).exit_code, 0);
    EXPECT_EQ(layer_of(reused), expected) << "three shards and the merge";

    struct Case {
        std::string name;
        std::function<void(const std::string&)> spoil; // given the folder of the three shards' tiles and lists
        std::string says;
    };
    const Case cases[] = {
        {"a shard missing", [](const std::string& p) { fs::remove(p + "/.shard-2-of-3"); }, "shard 2/3 has not finished"},
        {"shards of two runs",
         [&](const std::string& p) { tool({"tiles", raster, p, "--zoom", "0-11", "--shard", "1/2", "-q"}); },
         "holds the shard lists of more than one run"},
        {"a listed tile gone", [](const std::string& p) { fs::remove_all(p + "/12"); }, "is missing: run that shard again"},
        {"a list cut short",
         [](const std::string& p) {
             const std::string list = read_file(p + "/.shard-3-of-3");
             std::ofstream(p + "/.shard-3-of-3") << list.substr(0, list.size() / 2);
         },
         "is not a whole shard list"},
        // Lists no run writes.
        {"a hand-made list of shard 0 of 0",
         [](const std::string& p) {
             const std::string list = read_file(p + "/.shard-1-of-3");
             for (int k = 1; k <= 3; ++k) fs::remove(p + "/.shard-" + std::to_string(k) + "-of-3");
             std::ofstream(p + "/.shard-0-of-0") << "optiland tiles shard 0 of 0" << list.substr(list.find('\n'));
         },
         "which no run has"},
        {"a tile listed twice",
         [](const std::string& p) { add_tile_line(p + "/.shard-3-of-3", first_tile_line(p + "/.shard-3-of-3")); },
         "is in the lists of shard 3/3 and shard 3/3"},
        {"a tile in two shards' lists",
         [](const std::string& p) { add_tile_line(p + "/.shard-2-of-3", first_tile_line(p + "/.shard-1-of-3")); },
         "is in the lists of shard 1/3 and shard 2/3"},
        {"a zero-padded tile line",
         [](const std::string& p) {
             std::string line = first_tile_line(p + "/.shard-2-of-3");
             line.insert(line.find(' ') + 1, 1, '0');
             add_tile_line(p + "/.shard-2-of-3", line);
         },
         "names no tile of the run's zooms"},
    };
    for (const Case& c : cases) {
        const std::string copy = folder.path("case/pyramid");
        fs::remove_all(folder.path("case"));
        fs::create_directories(copy);
        fs::copy(reused, copy, fs::copy_options::recursive);
        fs::remove(copy + "/layer.json");
        c.spoil(copy);
        const ToolRun run = tool({"tiles", "--merge-layer", copy});
        EXPECT_EQ(run.exit_code, 2) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
        EXPECT_FALSE(fs::exists(copy + "/layer.json")) << c.name;
    }
}

// A folder without shard lists is scanned: only names as the tool writes
// them are tiles. Zero-padded copies ("00", "12/0123") stand for no tile,
// so the layer is the run's own, and it lists no tile without a file.
TEST(Tiles, TheScanTakesTheToolsNamesAlone) {
    TempFolder folder;
    const std::string raster = folder.path("utm.tif"), pyramid = folder.path("pyramid");
    write_raster(raster, true);
    ASSERT_EQ(run_optiland({"tiles", raster, pyramid, "--zoom", "0-12", "-q"}).exit_code, 0);
    const std::string expected = read_file(pyramid + "/layer.json");
    fs::remove(pyramid + "/layer.json");
    // Zoom 0 has one tile over the raster (0/0/0); "00/1/0" would list 0/1/0,
    // which has no file. A padded copy of a zoom-12 tile beside it.
    fs::create_directories(pyramid + "/00/1");
    fs::copy_file(pyramid + "/0/0/0.terrain", pyramid + "/00/1/0.terrain");
    const fs::path some_tile = fs::directory_iterator(*fs::directory_iterator(pyramid + "/12"))->path();
    const fs::path padded = fs::path(pyramid) / "12" / (std::string("0") + some_tile.parent_path().filename().string());
    fs::create_directories(padded);
    fs::copy_file(some_tile, padded / (std::string("0") + some_tile.filename().string()));
    const ToolRun run = run_optiland({"tiles", "--merge-layer", pyramid});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(pyramid + "/layer.json"), expected);
    const std::size_t tiles = files_of(pyramid).size() - 3; // less layer.json and the two copies
    EXPECT_NE(run.err.find(std::string("layer.json of ") + std::to_string(tiles) + " tiles"), std::string::npos) << run.err;
}

// The folder records the options of its tiles: a run with others is refused
// and leaves every file as it was; --overwrite builds the folder afresh,
// the same files as a new folder, and keeps what is not the pyramid's.
TEST(Tiles, AFolderTakesRunsOfItsOwnOptionsUnlessOverwritten) {
    TempFolder folder;
    const std::string raster = folder.path("utm.tif"), pyramid = folder.path("pyramid");
    write_raster(raster, true);
    ASSERT_EQ(run_optiland({"tiles", raster, pyramid, "--zoom", "10-12", "-q"}).exit_code, 0);
    std::ofstream(pyramid + "/notes.txt") << "kept";
    const auto before = files_of(pyramid, true);
    ASSERT_TRUE(before.count(".optiland-pyramid"));

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case refused[] = {
        {{"--normals"}, "holds a pyramid made with a tolerance of 78271.5"},
        {{"--tolerance-at-zoom0", "1000"}, "not a tolerance of 1000 m at zoom 0 and no normals as this run"},
        {{"--normals", "--shard", "2/3"}, "add --overwrite"},
    };
    for (const Case& c : refused) {
        std::vector<std::string> args = {"tiles", raster, pyramid, "--zoom", "10-12"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = run_optiland(args);
        EXPECT_EQ(run.exit_code, 4) << c.args[0] << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_TRUE(files_of(pyramid, true) == before) << c.args[0] << ": the folder changed";
    }
    // The same options again are the same pyramid.
    ASSERT_EQ(run_optiland({"tiles", raster, pyramid, "--zoom", "10-12", "-q"}).exit_code, 0);
    EXPECT_TRUE(files_of(pyramid, true) == before);

    const std::string fresh = folder.path("fresh/pyramid"); // the layer is named after its folder
    ASSERT_EQ(run_optiland({"tiles", raster, fresh, "--zoom", "10-11", "--normals", "-q"}).exit_code, 0);
    const ToolRun over = run_optiland({"tiles", raster, pyramid, "--zoom", "10-11", "--normals", "--overwrite", "-q"});
    ASSERT_EQ(over.exit_code, 0) << over.err;
    auto rebuilt = files_of(pyramid, true);
    EXPECT_EQ(rebuilt["notes.txt"], "kept");
    rebuilt.erase("notes.txt");
    EXPECT_TRUE(rebuilt == files_of(fresh, true)) << "--overwrite left tiles of the old pyramid";
    EXPECT_FALSE(fs::exists(pyramid + "/12"));

    // Tiles without a record (an older tool's) are of unknown options.
    fs::remove(pyramid + "/.optiland-pyramid");
    const ToolRun unknown = run_optiland({"tiles", raster, pyramid, "--zoom", "10-11", "--normals"});
    EXPECT_EQ(unknown.exit_code, 4) << unknown.err;
    EXPECT_NE(unknown.err.find("whose options are not recorded"), std::string::npos) << unknown.err;
}

// While a run writes into a folder, the folder's lock refuses any other run
// there but the other shards of a sharded run. The runs that hold the lock
// are stood in for by this process, with the locks a run takes (see
// PyramidFolder.h): byte 0 alone for a whole run, shared for a shard, and
// byte 1 + K for shard K.
TEST(Tiles, TheFolderLockRefusesConcurrentRuns) {
    TempFolder folder;
    const std::string raster = folder.path("utm.tif"), pyramid = folder.path("pyramid");
    write_raster(raster, true);
    ASSERT_EQ(run_optiland({"tiles", raster, pyramid, "--zoom", "11-12", "-q"}).exit_code, 0);
    const int fd = open((pyramid + "/.optiland-lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto lock = [fd](off_t byte, short type) {
        struct flock l {};
        l.l_type = type, l.l_whence = SEEK_SET, l.l_start = byte, l.l_len = 1;
        return fcntl(fd, F_OFD_SETLK, &l) == 0;
    };
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    auto check = [&](const char* holder, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const ToolRun run = run_optiland(c.args);
            EXPECT_EQ(run.exit_code, c.code) << holder << ", " << c.args.back() << ": " << run.err;
            if (!c.says.empty()) {
                EXPECT_NE(run.err.find(c.says), std::string::npos) << holder << ": " << run.err;
            }
        }
    };
    const std::vector<std::string> whole = {"tiles", raster, pyramid, "--zoom", "11-12", "-q"};
    auto shard = [&](const char* k) {
        std::vector<std::string> args = whole;
        args.insert(args.end() - 1, {"--shard", k});
        return args;
    };
    const std::vector<std::string> merge = {"tiles", "--merge-layer", pyramid, "-q"};

    ASSERT_TRUE(lock(0, F_WRLCK));
    check("a whole run", {{whole, 4, "another optiland run is writing into"},
                          {shard("1/2"), 4, "another optiland run is writing into"},
                          {merge, 4, "another optiland run is writing into"}});
    ASSERT_TRUE(lock(0, F_RDLCK) && lock(1 + 2, F_WRLCK));
    check("shard 2/3", {{whole, 4, "another optiland run is writing into"},
                        {merge, 4, "another optiland run is writing into"},
                        {shard("2/3"), 4, "another run of shard 2 is writing"},
                        {shard("1/3"), 0, ""},
                        {shard("3/3"), 0, ""}});
    ASSERT_TRUE(lock(0, F_UNLCK) && lock(3, F_UNLCK));
    check("no run", {{whole, 0, ""}, {shard("2/3"), 0, ""}, {merge, 0, ""}});
    close(fd);
}

// A cell that holds an infinity is a cell without a height, as the mesh
// command takes it: the pyramid is the one of the same raster with that
// cell NaN (no nodata value) or the band's nodata value.
// The ground beyond the raster is the ellipsoid, or --outside-height above
// it: the eastern zoom-0 tile (the raster lies in the west) decodes to that
// height alone. A height of 0 keeps the folder's record and the shards'
// run line as they were; another is recorded, so that a run of a
// different height into the folder is refused.
TEST(Tiles, TheGroundOutsideTheRasterIsAtTheOutsideHeight) {
    TempFolder folder;
    const std::string raster = folder.path("utm.tif");
    write_raster(raster, true);
    const std::string decoder = (fs::path(CHECK_PYRAMID_SCRIPT).parent_path().parent_path() / "readers").string();
    auto heights_of_east_tile = [&](const std::string& pyramid) {
        return command_output("cd '" + decoder + "' && /usr/bin/python3 -c 'import gzip, sys, quantized_mesh_check as q\n"
                           "t = q.decode(gzip.open(sys.argv[1]).read())\n"
                           "lo, hi = float(t[\"min_height\"]), float(t[\"max_height\"])\n"
                           "h = lo + (hi - lo) * t[\"q\"] / q.QMAX\n"
                           "print(\"%.3f %.3f\" % (h.min(), h.max()))' '" + pyramid + "/0/1/0.terrain' 2>&1");
    };
    struct Case {
        double outside;
        const char* given;
        const char* folder;
    };
    for (const Case& c : {Case{0.0, "0", "p0"}, Case{120.0, "120", "p120"}}) {
        const double outside = c.outside;
        const std::string pyramid = folder.path(c.folder);
        const ToolRun run = run_optiland({"tiles", raster, pyramid, "--zoom", "0-1", "--outside-height", c.given, "-q"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        double lo = -1, hi = -1;
        const std::string seen = heights_of_east_tile(pyramid);
        ASSERT_EQ(std::sscanf(seen.c_str(), "%lf %lf", &lo, &hi), 2) << seen;
        EXPECT_NEAR(lo, outside, 1.0) << seen;
        EXPECT_NEAR(hi, outside, 1.0) << seen;
        const std::string record = read_file(pyramid + "/.optiland-pyramid");
        EXPECT_EQ(record.find("outside") != std::string::npos, outside != 0.0) << record;
    }
    const ToolRun other = run_optiland({"tiles", raster, folder.path("p120"), "--zoom", "0-1", "-q"});
    EXPECT_EQ(other.exit_code, 4) << "a folder of another outside height: " << other.err;
}

TEST(Tiles, AnInfiniteCellIsACellWithoutAHeight) {
    TempFolder folder;
    auto write_float_raster = [](const std::string& path, const double* nodata, float odd_cell) {
        GDALAllRegister();
        GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        std::unique_ptr<GDALDataset> ds(gtiff->Create(path.c_str(), kWidth, kHeight, 1, GDT_Float32, nullptr));
        ASSERT_NE(ds, nullptr);
        double gt[6] = {kOriginX, kCell, 0.0, kOriginY, 0.0, -kCell};
        ds->SetGeoTransform(gt);
        OGRSpatialReference utm;
        utm.importFromEPSG(32614);
        ds->SetSpatialRef(&utm);
        GDALRasterBand* band = ds->GetRasterBand(1);
        if (nodata != nullptr) band->SetNoDataValue(*nodata);
        std::vector<float> cells(static_cast<std::size_t>(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) cells[static_cast<std::size_t>(y) * kWidth + x] = static_cast<float>(terrain_height(x, y));
        // One cell above the highest height, one below the lowest: the
        // range that sets the zooms' height steps is that of the others.
        cells[static_cast<std::size_t>(30) * kWidth + 20] = odd_cell;
        cells[static_cast<std::size_t>(90) * kWidth + 130] = -odd_cell;
        ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, kWidth, kHeight, cells.data(), kWidth, kHeight, GDT_Float32, 0, 0, nullptr),
                  CE_None);
    };
    const double nodata = -9999.0;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        const double* nodata;
        float without_height; // what the twin raster holds in those cells
    };
    for (const Case& c : {Case{"NaN", nullptr, nan}, Case{"nodata", &nodata, static_cast<float>(nodata)}}) {
        const std::string infinite = folder.path(std::string("inf-") + c.name + ".tif");
        const std::string twin = folder.path(std::string("twin-") + c.name + ".tif");
        write_float_raster(infinite, c.nodata, inf);
        // -nodata is not the nodata value: the twin holds it in both cells.
        write_float_raster(twin, c.nodata, c.without_height);
        if (c.nodata != nullptr) {
            std::unique_ptr<GDALDataset> ds(GDALDataset::Open(twin.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
            float v = c.without_height;
            ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 130, 90, 1, 1, &v, 1, 1, GDT_Float32, 0, 0, nullptr), CE_None);
        }
        const ToolRun run = run_optiland({"tiles", infinite, folder.path(std::string("inf-") + c.name + "/pyramid"), "-q"});
        ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
        ASSERT_EQ(run_optiland({"tiles", twin, folder.path(std::string("twin-") + c.name + "/pyramid"), "-q"}).exit_code, 0);
        const auto tiles = files_of(folder.path(std::string("inf-") + c.name + "/pyramid"));
        EXPECT_GT(tiles.size(), 20u);
        EXPECT_TRUE(tiles == files_of(folder.path(std::string("twin-") + c.name + "/pyramid"))) << c.name; // layers named alike
    }
}

TEST(Tiles, BadInputsAndOptionsAreRefusedWithALine) {
    TempFolder folder;
    const std::string raster = folder.path("utm.tif"), bare = folder.path("bare.tif");
    write_raster(raster, true);
    write_raster(bare, false);
    fs::create_directories(folder.path("empty"));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const Case cases[] = {
        {{"tiles", bare, folder.path("out")}, 2, "has no coordinate reference system"},
        {{"tiles", folder.path("missing.tif"), folder.path("out")}, 2, "missing.tif"},
        {{"tiles", raster}, 1, "takes INPUT and OUTDIR"},
        {{"tiles", raster, folder.path("out"), "--shard", "5/4"}, 1, "--shard: '5/4' is not K/N"},
        {{"tiles", raster, folder.path("out"), "--shard", "0/4"}, 1, "--shard"},
        {{"tiles", raster, folder.path("out"), "--zoom", "9-3"}, 1, "--zoom: '9-3' is not MIN-MAX"},
        {{"tiles", raster, folder.path("out"), "--zoom", "3-40"}, 1, "--zoom"},
        {{"tiles", raster, folder.path("out"), "--tolerance-at-zoom0", "-1"}, 1, "--tolerance-at-zoom0"},
        {{"tiles", raster, folder.path("out"), "--threads", "0"}, 1, "--threads"},
        {{"tiles", "--merge-layer", folder.path("empty")}, 2, "holds no tiles"},
        {{"tiles", "--merge-layer", folder.path("empty"), "--normals"}, 1, "takes the folder alone"},
        {{"tiles", raster, raster, "--zoom", "12-12"}, 4, "cannot make the folder of"},
        // An empty OUTDIR would put the tiles under the root folder.
        {{"tiles", raster, "", "--zoom", "0-0"}, 1, "OUTDIR: the folder name is empty"},
        {{"tiles", "--merge-layer", ""}, 1, "--merge-layer: the folder name is empty"},
        {{"tiles", raster, folder.path("out"), "--shard", "1/2", "--overwrite"}, 1, "--overwrite would remove"},
    };
    for (const Case& c : cases) {
        const ToolRun run = run_optiland(c.args);
        EXPECT_EQ(run.exit_code, c.code) << c.args.back() << ": " << run.err;
        EXPECT_NE(run.err.find("Error: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(folder.path("out"))) << "a refused run writes nothing";
}

// A raster of the whole globe in longitude and latitude, `cell` degrees a
// cell, Int16 heights: the largest pyramids for the fewest cells.
void write_world(const std::string& path, double cell) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    ASSERT_NE(gtiff, nullptr);
    const int width = static_cast<int>(std::lround(360.0 / cell)), height = static_cast<int>(std::lround(180.0 / cell));
    std::unique_ptr<GDALDataset> ds(gtiff->Create(path.c_str(), width, height, 1, GDT_Int16, nullptr));
    ASSERT_NE(ds, nullptr);
    double gt[6] = {-180.0, cell, 0.0, 90.0, 0.0, -cell};
    ds->SetGeoTransform(gt);
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    ds->SetSpatialRef(&wgs84);
    std::vector<std::int16_t> heights(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            heights[static_cast<std::size_t>(y) * width + x] = static_cast<std::int16_t>(terrain_height(x, y) * 4);
    ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, width, height, heights.data(), width, height, GDT_Int16,
                                             0, 0, nullptr),
              CE_None);
}

// Runs under a 4 GiB address-space limit, as on a small machine; without one
// under AddressSanitizer, whose shadow memory exceeds any such limit (the
// physical memory then bounds the runs, and the same refusals hold).
ToolRunOptions four_gib_of_address_space() {
    ToolRunOptions options;
#if !defined(__SANITIZE_ADDRESS__)
    options.address_space_limit = std::uint64_t(4) << 30;
#endif
    return options;
}

// The order shards take their tiles from, worked out tile by tile: the same
// as listing them zoom by zoom, row by row from the south, west to east; and
// the globe at every zoom counted without being listed.
TEST(CandidateTiles, NumberTheTilesOfTheBoxInTheShardOrder) {
    const TileSquare box = raster_box();
    const CandidateTiles candidates(8, 12, box.west, box.south, box.east, box.north);
    std::vector<TileId> listed;
    for (int z = 8; z <= 12; ++z)
        for (int y = 0; y < (1 << z); ++y)
            for (int x = 0; x < (2 << z); ++x) {
                const TileSquare s = tile_square(z, x, y);
                if (s.west < box.east && box.west < s.east && s.south < box.north && box.south < s.north)
                    listed.push_back({z, x, y});
            }
    ASSERT_EQ(candidates.size(), listed.size());
    for (std::uint64_t k = 0; k < listed.size(); ++k) {
        const TileId id = candidates[k];
        EXPECT_EQ(id, listed[k]) << "candidate " << k << " is " << id.z << "/" << id.x << "/" << id.y;
    }
    // Shards take every N-th: together all of them, each once.
    std::uint64_t shared = 0;
    for (int shard = 1; shard <= 5; ++shard) {
        const std::uint64_t n = CandidateTiles::share_size(candidates.size(), shard, 5);
        for (std::uint64_t j = 0; j < n; ++j)
            EXPECT_EQ(CandidateTiles::share_index(j, shard, 5) % 5, static_cast<std::uint64_t>(shard - 1));
        shared += n;
    }
    EXPECT_EQ(shared, candidates.size());

    const CandidateTiles globe(0, kHighestZoom, -180, -90, 180, 90);
    std::uint64_t tiles = 0;
    for (int z = 0; z <= kHighestZoom; ++z) tiles += std::uint64_t(2) << (2 * z);
    EXPECT_EQ(globe.size(), tiles);
    EXPECT_EQ(globe[0], (TileId{0, 0, 0}));
    EXPECT_EQ(globe[globe.size() - 1], (TileId{kHighestZoom, (2 << kHighestZoom) - 1, (1 << kHighestZoom) - 1}));
    EXPECT_EQ(globe.size_of_zoom(kHighestZoom), std::uint64_t(2) << (2 * kHighestZoom));
}

// Runs that would take hours, or more memory than there is, are refused
// at once with their reason, and write nothing: zooms far finer than the
// raster, and pyramids whose list of tiles cannot be held.
TEST(Tiles, RunsTooFineOrTooLargeAreRefusedUpFront) {
    TempFolder folder;
    const std::string world = folder.path("world.tif"), raster = folder.path("utm.tif");
    write_world(world, 1.0); // native zoom 2
    write_raster(raster, true);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const std::string out = folder.path("out");
    const Case cases[] = {
        {{"tiles", world, out, "--zoom", "16-16"}, 1, "zoom 16 is 14 finer than input"},
        {{"tiles", world, out, "--zoom", "6-6"}, 1, "build zooms up to 5, or add --oversample"},
        {{"tiles", world, out, "--zoom", "16-16", "--oversample"}, 2, "not enough memory for the 8589934592 tiles"},
        {{"tiles", world, out, "--zoom", "20-24", "--oversample", "--shard", "3/4"}, 2, "not enough memory for the"},
        {{"tiles", raster, out, "--zoom", "0-24"}, 1, "finer than input"},
    };
    const ToolRunOptions limited = four_gib_of_address_space();
    for (const Case& c : cases) {
        const ToolRun run = run_optiland(c.args, limited);
        EXPECT_EQ(run.exit_code, c.code) << c.args[4] << ": " << run.err;
        EXPECT_NE(run.err.find("Error: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(out)) << c.args[4] << ": a refused run writes nothing";
    }
    // Three zooms finer than the raster's native one is still a run.
    const ToolRun fine = run_optiland({"tiles", world, out, "--zoom", "5-5", "-q"}, limited);
    EXPECT_EQ(fine.exit_code, 0) << fine.err;
    EXPECT_TRUE(fs::exists(out + "/layer.json"));
}

// More threads than the memory left holds: the run builds on those that
// fit, says so and how many tiles it may write, and the pyramid is the one
// that two threads build.
TEST(Tiles, MoreThreadsThanFitBuildTheSamePyramid) {
    TempFolder folder;
    const std::string world = folder.path("world.tif");
    write_world(world, 1.0);
    const ToolRunOptions limited = four_gib_of_address_space();
    const ToolRun many = run_optiland({"tiles", world, folder.path("many/pyramid"), "--zoom", "0-5", "--threads", "3000"},
                                      limited);
    ASSERT_EQ(many.exit_code, 0) << many.err;
    EXPECT_NE(many.err.find("up to 2730 tiles of zooms 0 to 5 on "), std::string::npos) << many.err;
    EXPECT_NE(many.err.find("2730 threads would not fit in the memory left"), std::string::npos) << many.err;
    const ToolRun two = run_optiland({"tiles", world, folder.path("two/pyramid"), "--zoom", "0-5", "--threads", "2", "-q"});
    ASSERT_EQ(two.exit_code, 0) << two.err;
    const auto built = files_of(folder.path("many/pyramid"));
    EXPECT_EQ(built.size(), 2731u) << "every tile of the globe and layer.json";
    EXPECT_TRUE(built == files_of(folder.path("two/pyramid")));
}

// A coarse zoom's tiles warp from the raster's cells merged to a quarter of
// their spacing, a window a thread: the memory of a run does not grow by a
// copy of the raster for every thread that warps a tile covering it.
TEST(Tiles, CoarseZoomsTakeWindowsNotTheRasterPerThread) {
    TempFolder folder;
    const std::string raster = folder.path("large.tif");
    {
        GDALAllRegister();
        GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        constexpr int kSide = 4097;
        std::unique_ptr<GDALDataset> ds(gtiff->Create(raster.c_str(), kSide, kSide, 1, GDT_Int16, nullptr));
        ASSERT_NE(ds, nullptr);
        double gt[6] = {kOriginX, kCell, 0.0, kOriginY, 0.0, -kCell};
        ds->SetGeoTransform(gt);
        OGRSpatialReference utm;
        utm.importFromEPSG(32614);
        ds->SetSpatialRef(&utm);
        std::vector<std::int16_t> row(kSide);
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) row[x] = static_cast<std::int16_t>(terrain_height(x, y));
            ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, y, kSide, 1, row.data(), kSide, 1, GDT_Int16, 0, 0,
                                                     nullptr),
                      CE_None);
        }
    }
    std::map<int, long> peak_kb;
    for (const int threads : {1, 4}) {
        const std::string pyramid = folder.path("pyramid" + std::to_string(threads));
        const ToolRun run =
            run_optiland({"tiles", raster, pyramid, "--zoom", "0-4", "--threads", std::to_string(threads), "-q"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        peak_kb[threads] = run.peak_rss_kb;
    }
    EXPECT_TRUE(files_of(folder.path("pyramid1")).size() == files_of(folder.path("pyramid4")).size());
    // The raster as doubles, what a warp of a tile over it all would hold.
    const long raster_kb = 4097L * 4097L * 8 / 1024;
#if !defined(__SANITIZE_ADDRESS__) // whose quarantine and shadow memory add to any figure
    EXPECT_LT(peak_kb[4] - peak_kb[1], raster_kb / 4) << peak_kb[1] << " KiB on one thread, " << peak_kb[4] << " on four";
    EXPECT_LT(peak_kb[1], raster_kb) << "one thread";
#else
    // A warp per thread of the whole raster grew it by several rasters.
    EXPECT_LT(peak_kb[4] - peak_kb[1], raster_kb / 2) << peak_kb[1] << " KiB on one thread, " << peak_kb[4] << " on four";
#endif
}

#ifdef TERRAIN_VIEW_SCRIPT
// The pyramid served on the loopback interface to CesiumJS in headless
// Chromium: its terrain provider requests the tiles it wants and accepts
// every one, with no error.
TEST(Tiles, CesiumRequestsAndAcceptsThePyramid) {
    TempFolder folder;
    const std::string raster = folder.path("utm.tif"), pyramid = folder.path("pyramid");
    write_raster(raster, true);
    const ToolRun run = run_optiland({"tiles", raster, pyramid, "--normals", "-q"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string report = command_output(NODE_PROGRAM " " TERRAIN_VIEW_SCRIPT " " CHROMIUM_PROGRAM " '" + pyramid +
                                          "' '" + folder.path("view.png") + "' 3 2>&1; echo exit $?");
    EXPECT_NE(report.find("state ready"), std::string::npos) << report;
    EXPECT_NE(report.find("exit 0"), std::string::npos) << report;
    EXPECT_EQ(report.find("\nerror "), std::string::npos) << report;
    const std::size_t at = report.find("accepted ");
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_GE(std::stoi(report.substr(at + 9)), 5) << report;
}

// A screenshot's pixels: true where the page's magenta background shows.
struct Shot {
    int width = 0, height = 0;
    std::vector<bool> background;
    std::vector<double> light; // grey level of each pixel
};
Shot read_shot(const std::string& png) {
    Shot shot;
    std::unique_ptr<GDALDataset> ds(static_cast<GDALDataset*>(GDALOpen(png.c_str(), GA_ReadOnly)));
    if (ds == nullptr || ds->GetRasterCount() < 3) return shot;
    shot.width = ds->GetRasterXSize();
    shot.height = ds->GetRasterYSize();
    const std::size_t n = static_cast<std::size_t>(shot.width) * shot.height;
    std::vector<std::uint8_t> rgb(3 * n);
    for (int b = 0; b < 3; ++b)
        if (ds->GetRasterBand(b + 1)->RasterIO(GF_Read, 0, 0, shot.width, shot.height, rgb.data() + b * n, shot.width,
                                               shot.height, GDT_Byte, 0, 0, nullptr) != CE_None)
            return {};
    for (std::size_t i = 0; i < n; ++i) {
        const int r = rgb[i], g = rgb[n + i], b = rgb[2 * n + i];
        shot.background.push_back(r > 200 && g < 70 && b > 200);
        shot.light.push_back((r + g + b) / 3.0);
    }
    return shot;
}

std::string view_pyramid(const std::string& pyramid, const std::string& png, const std::string& query) {
    return command_output(NODE_PROGRAM " " TERRAIN_VIEW_SCRIPT " " CHROMIUM_PROGRAM " '" + pyramid + "' '" + png + "' " +
                       (query.find("view=border") != std::string::npos ? "3" : "1") + " '" + query +
                       "' 2>&1; echo exit $?");
}

// What a user sees of the pyramid in CesiumJS: from far away the globe is
// round, its outline that of CesiumJS's own ellipsoid to within a few
// pixels (a zoom-0 tile of two flat triangles, or a missing zoom-0 tile,
// cuts it by a third); looking straight down on the raster's border, the
// ground is there on both sides and no background shows through a gap
// between the raster's tiles and their neighbours.
TEST(Tiles, CesiumShowsARoundGlobeAndNoGapAtTheBorder) {
    TempFolder folder;
    const std::string raster = folder.path("utm.tif"), pyramid = folder.path("pyramid");
    write_raster(raster, true);
    const ToolRun run = run_optiland({"tiles", raster, pyramid, "--normals", "-q"});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    const std::string globe = "view=globe&lighting=0&background=%23ff00ff";
    const std::string ours = view_pyramid(pyramid, folder.path("globe.png"), globe);
    EXPECT_NE(ours.find("exit 0"), std::string::npos) << ours;
    const std::string reference = view_pyramid(pyramid, folder.path("ellipsoid.png"), globe + "&provider=ellipsoid");
    EXPECT_NE(reference.find("state ready"), std::string::npos) << reference;
    const Shot a = read_shot(folder.path("globe.png")), b = read_shot(folder.path("ellipsoid.png"));
    ASSERT_TRUE(a.width > 0 && a.width == b.width && a.height == b.height) << ours << reference;
    std::size_t disc = 0, differ = 0;
    for (std::size_t i = 0; i < a.background.size(); ++i) {
        disc += !b.background[i];
        differ += a.background[i] != b.background[i];
    }
    EXPECT_GT(disc, a.background.size() / 20) << "the ellipsoid fills part of the picture";
    EXPECT_LT(differ, disc / 100) << differ << " pixels of " << disc << " differ from the ellipsoid's outline";

    const std::string border = view_pyramid(pyramid, folder.path("border.png"), "view=border&height=9000&background=%23ff00ff");
    EXPECT_NE(border.find("exit 0"), std::string::npos) << border;
    const Shot c = read_shot(folder.path("border.png"));
    ASSERT_GT(c.width, 0) << border;
    std::size_t holes = 0;
    double sum = 0.0, squares = 0.0;
    for (std::size_t i = 0; i < c.background.size(); ++i) {
        holes += c.background[i];
        sum += c.light[i];
        squares += c.light[i] * c.light[i];
    }
    const double mean = sum / c.light.size();
    EXPECT_EQ(holes, 0u) << "background seen through the ground at the raster's border";
    EXPECT_GT(std::sqrt(squares / c.light.size() - mean * mean), 5.0) << "the raster's shaded terrain is in view";
}
#endif
