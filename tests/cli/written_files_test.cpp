// The files a run writes besides its output proper (the CRS file, a .gltf's
// buffer, a pyramid's tiles and layer.json) and the temporaries it names:
// none lands on a file of the input, a .gltf and its buffer are replaced as
// a pair, and what a killed run left is removed by the next.
#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"
#include "tiles/PyramidFolder.h"
#include "tiles/TilingScheme.h"

namespace fs = std::filesystem;

namespace {

// A 40 x 30 GeoTIFF in UTM 14N, 30 m cells, hills shifted by `phase`.
void write_utm_geotiff(const std::string& path, double phase = 0.0) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    ASSERT_NE(gtiff, nullptr);
    std::unique_ptr<GDALDataset> ds(gtiff->Create(path.c_str(), 40, 30, 1, GDT_Float32, nullptr));
    ASSERT_NE(ds, nullptr);
    double gt[6] = {500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0};
    ds->SetGeoTransform(gt);
    OGRSpatialReference utm;
    utm.importFromEPSG(32614);
    ds->SetSpatialRef(&utm);
    std::vector<float> heights(40 * 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            heights[static_cast<std::size_t>(y) * 40 + x] =
                static_cast<float>(100.0 + 20.0 * std::sin(x / 5.0 + phase) * std::cos(y / 4.0) + x);
    ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 40, 30, heights.data(), 40, 30, GDT_Float32, 0, 0,
                                             nullptr),
              CE_None);
}

// `source` copied by GDAL into `driver`'s format ("ENVI", "AAIGrid", "VRT").
void translate(const std::string& source, const std::string& target, const char* driver) {
    GDALDatasetH in = GDALOpen(source.c_str(), GA_ReadOnly);
    ASSERT_NE(in, nullptr);
    char* argv[] = {const_cast<char*>("-of"), const_cast<char*>(driver), nullptr};
    GDALTranslateOptions* options = GDALTranslateOptionsNew(argv, nullptr);
    GDALDatasetH out = GDALTranslate(target.c_str(), in, options, nullptr);
    GDALTranslateOptionsFree(options);
    ASSERT_NE(out, nullptr);
    GDALClose(out);
    GDALClose(in);
}

// Every file under `folder` (names relative to it, links as what they lead
// to) with its bytes.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = read_file(e.path().string());
    return files;
}

// The buffer a .gltf names ("buffers":[{"uri":"...").
std::string buffer_named_by(const std::string& gltf) {
    const std::string json = read_file(gltf), key = "\"buffers\":[{\"uri\":\"";
    const std::size_t at = json.find(key);
    if (at == std::string::npos) return {};
    return json.substr(at + key.size(), json.find('"', at + key.size()) - at - key.size());
}

// Whether the .gltf's buffer is there beside it and as long as it says.
bool pair_is_whole(const std::string& folder, const std::string& gltf) {
    const std::string json = read_file(folder + "/" + gltf), key = "\"byteLength\":";
    const std::string buffer = buffer_named_by(folder + "/" + gltf);
    const std::size_t at = json.find(key, json.find("\"buffers\""));
    if (buffer.empty() || at == std::string::npos || !fs::exists(folder + "/" + buffer)) return false;
    return std::stoull(json.substr(at + key.size())) == fs::file_size(folder + "/" + buffer);
}

pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Whether any name under `folder` ends in ".tmp".
std::vector<std::string> temporaries_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) names.push_back(name);
    }
    return names;
}

// Neither the output, nor the CRS file or the buffer beside it, nor a
// pyramid's tile or layer.json, may be a file of the input: not the raster,
// not a header or CRS file that GDAL reads with it, not a VRT's source,
// through no link. Refused runs write nothing; the input stays byte for
// byte.
TEST(WrittenFiles, NoneIsAFileOfTheInput) {
    struct Case {
        const char* name;
        std::function<void(const TempFolder&)> make;
        std::vector<std::string> args; // {dir} stands for the folder
        int code;
        std::string says;
    };
    const Case cases[] = {
        // ENVI's raw file is dem.bin, the name the .gltf's buffer once had.
        {"envi raw file beside a gltf",
         [](const TempFolder& d) { translate(d.path("plain.tif"), d.path("dem.bin"), "ENVI"); },
         {"{dir}/dem.bin", "-o", "{dir}/dem.gltf"}, 0, ""},
        {"ascii grid's own prj",
         [](const TempFolder& d) { translate(d.path("plain.tif"), d.path("g.asc"), "AAIGrid"); },
         {"{dir}/g.asc", "-o", "{dir}/g.obj"}, 1,
         "the CRS file '{dir}/g.prj' of output '{dir}/g.obj' is a file of input"},
        {"prj a link to the input",
         [](const TempFolder& d) { fs::create_symlink("plain.tif", d.path("x.prj")); },
         {"{dir}/plain.tif", "-o", "{dir}/x.ply"}, 1,
         "the CRS file '{dir}/x.prj' of output '{dir}/x.ply' is the input file"},
        {"output a hard link to the grid's prj",
         [](const TempFolder& d) {
             translate(d.path("plain.tif"), d.path("g.asc"), "AAIGrid");
             fs::create_hard_link(d.path("g.prj"), d.path("h.stl"));
         },
         {"{dir}/g.asc", "-o", "{dir}/h.stl", "--coordinates", "grid"}, 1, "output '{dir}/h.stl' is a file of input"},
        {"output a vrt's source",
         [](const TempFolder& d) {
             fs::copy_file(d.path("plain.tif"), d.path("source.obj"));
             translate(d.path("source.obj"), d.path("m.vrt"), "VRT");
         },
         {"{dir}/m.vrt", "-o", "{dir}/source.obj"}, 1, "output '{dir}/source.obj' is a file of input '{dir}/m.vrt'"},
        {"layer.json a link to the input",
         [](const TempFolder& d) {
             fs::create_directory(d.path("pyramid"));
             fs::create_symlink("../plain.tif", d.path("pyramid/layer.json"));
         },
         {"tiles", "{dir}/plain.tif", "{dir}/pyramid"}, 1,
         "the layer description '{dir}/pyramid/layer.json' is the input file"},
        {"shard list a link to the input",
         [](const TempFolder& d) {
             fs::create_directory(d.path("pyramid"));
             fs::create_symlink("../plain.tif", d.path("pyramid/.shard-1-of-2"));
         },
         {"tiles", "{dir}/plain.tif", "{dir}/pyramid", "--shard", "1/2"}, 1, "the shard list"},
        {"a tile a link to the input",
         [](const TempFolder& d) {
             // A pyramid of this run's options, one of whose tiles leads to
             // the input.
             fs::create_directories(d.path("pyramid/0/0"));
             fs::create_symlink("../../../plain.tif", d.path("pyramid/0/0/0.terrain"));
             write_file(d.path(std::string("pyramid/") + kFolderRecordName),
                        pyramid_record(default_tolerance_at_zoom0(), false));
         },
         // One thread, so that the tile is the run's first (each tile is
         // checked as it is written; the run stops at the first refused).
         {"tiles", "{dir}/plain.tif", "{dir}/pyramid", "--zoom", "0-0", "--threads", "1"}, 1,
         "tile '{dir}/pyramid/0/0/0.terrain' is the input file"},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        write_utm_geotiff(dir.path("plain.tif"));
        c.make(dir);
        const std::map<std::string, std::string> before = snapshot(dir.root());
        auto expand = [&dir](std::string text) {
            for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.root());
            return text;
        };
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a));
        args.push_back("-q");
        const ToolRun run = run_optiland(args);
        EXPECT_EQ(run.exit_code, c.code) << c.name << ": " << run.err;
        std::map<std::string, std::string> after = snapshot(dir.root());
        // The folder's lock, an empty file taken before the run looks at
        // the folder's tiles, stays for the runs after it.
        for (auto at = after.begin(); at != after.end();)
            at = at->first.ends_with(std::string("/") + kFolderLockName) && at->second.empty() ? after.erase(at) : ++at;
        if (c.code != 0) {
            EXPECT_NE(run.err.find("Error: " + expand(c.says)), std::string::npos) << c.name << ": " << run.err;
            std::string changed;
            for (const auto& [name, bytes] : after)
                if (!before.count(name) || before.at(name) != bytes) changed += " " + name;
            for (const auto& [name, bytes] : before)
                if (!after.count(name)) changed += " -" + name;
            EXPECT_TRUE(after == before) << c.name << ": a refused run writes nothing; changed:" << changed;
            continue;
        }
        for (const auto& [name, bytes] : before) EXPECT_TRUE(after.at(name) == bytes) << c.name << ": " << name;
        EXPECT_NE(buffer_named_by(dir.path("dem.gltf")), "dem.bin") << c.name;
        EXPECT_TRUE(pair_is_whole(dir.root(), "dem.gltf")) << c.name;
    }
}

// The .gltf and its buffer go together. A write that fails (here a file-size
// limit that the buffer of a tiny mesh stays under and its JSON does not,
// as a disk that fills between the two) leaves the old pair as it was; one
// that succeeds leaves the new pair whole and no buffer of the old one (one
// an earlier version named NAME.bin included). The same mesh gives the
// same files for any number of threads.
TEST(WrittenFiles, AGltfAndItsBufferAreReplacedAsAPair) {
    TempFolder dir;
    write_text_pgm(dir.path("a.pgm"), 3, 3, {0, 10, 20, 30, 40, 50, 60, 70, 99}, 100);
    write_text_pgm(dir.path("b.pgm"), 3, 3, {99, 10, 20, 30, 0, 50, 60, 70, 5}, 100);
    const std::string gltf = dir.path("t.gltf");
    auto args = [&](const char* input, std::vector<std::string> more = {}) {
        std::vector<std::string> a = {dir.path(input), "-o", gltf, "--tolerance", "0", "-q"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    ASSERT_EQ(run_optiland(args("a.pgm")).exit_code, 0);
    ASSERT_TRUE(pair_is_whole(dir.root(), "t.gltf"));
    const std::string old_buffer = buffer_named_by(gltf);
    ASSERT_LT(fs::file_size(dir.path(old_buffer)), 600u);
    ASSERT_GT(fs::file_size(gltf), 600u);

    const std::map<std::string, std::string> before = snapshot(dir.root());
    ToolRunOptions full;
    full.file_size_limit = 600;
    const ToolRun failed = run_optiland(args("b.pgm"), full);
    EXPECT_EQ(failed.exit_code, 4) << failed.err;
    EXPECT_TRUE(snapshot(dir.root()) == before) << "the old pair stays as it was";

    ASSERT_EQ(run_optiland(args("b.pgm")).exit_code, 0);
    EXPECT_TRUE(pair_is_whole(dir.root(), "t.gltf"));
    const std::string new_buffer = buffer_named_by(gltf);
    EXPECT_NE(new_buffer, old_buffer);
    EXPECT_FALSE(fs::exists(dir.path(old_buffer))) << "the old buffer goes once the new .gltf is in place";

    // A pair as earlier versions wrote it: the buffer NAME.bin.
    fs::rename(dir.path(new_buffer), dir.path("t.bin"));
    std::string json = read_file(gltf);
    json.replace(json.find(new_buffer), new_buffer.size(), "t.bin");
    write_file(gltf, json);
    ASSERT_EQ(run_optiland(args("a.pgm")).exit_code, 0);
    EXPECT_EQ(buffer_named_by(gltf), old_buffer) << "the same mesh, the same name";
    EXPECT_TRUE(pair_is_whole(dir.root(), "t.gltf"));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.pgm", "b.pgm", old_buffer, "t.gltf"}));

    const std::map<std::string, std::string> one = snapshot(dir.root());
    ASSERT_EQ(run_optiland(args("a.pgm", {"--threads", "3"})).exit_code, 0);
    EXPECT_TRUE(snapshot(dir.root()) == one) << "the same bytes for any number of threads";

    // The buffer's name, known once its bytes are, is checked against the
    // input's files too.
    fs::remove(dir.path(old_buffer));
    fs::create_symlink("a.pgm", dir.path(old_buffer));
    const std::map<std::string, std::string> linked = snapshot(dir.root());
    const ToolRun refused = run_optiland(args("a.pgm"));
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find("Error: the buffer '" + dir.path(old_buffer) + "' of output '" + gltf +
                               "' is the input file\n"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(snapshot(dir.root()) == linked) << "nothing written, the input as it was";
}

// A run killed between naming its replacement and the rename leaves it
// beside the target, named with the process's id; the next run that
// replaces a file in that folder removes it, a mesh's and a pyramid's.
TEST(WrittenFiles, TemporariesThatEndedRunsLeftAreRemoved) {
    TempFolder dir;
    write_utm_geotiff(dir.path("plain.tif"));
    ASSERT_EQ(run_optiland({dir.path("plain.tif"), "-o", dir.path("t.obj"), "-q"}).exit_code, 0);
    ASSERT_EQ(run_optiland({"tiles", dir.path("plain.tif"), dir.path("pyramid"), "--zoom", "0-3", "-q"}).exit_code, 0);
    const std::string ended = std::to_string(ended_process());
    const std::string tile_folder = dir.path("pyramid/3/3");
    ASSERT_TRUE(fs::is_directory(tile_folder));
    write_file(dir.path(".t.obj." + ended + "-1.tmp"), "a killed run's mesh");
    write_file(tile_folder + "/.5.terrain." + ended + "-4.tmp", "a killed run's tile");
    write_file(dir.path("pyramid/.layer.json." + ended + "-9.tmp"), "a killed run's layer");
    ASSERT_EQ(temporaries_in(dir.root()).size(), 3u);

    ASSERT_EQ(run_optiland({dir.path("plain.tif"), "-o", dir.path("t.obj"), "-q"}).exit_code, 0);
    ASSERT_EQ(run_optiland({"tiles", dir.path("plain.tif"), dir.path("pyramid"), "--zoom", "0-3", "-q"}).exit_code, 0);
    EXPECT_EQ(temporaries_in(dir.root()), std::vector<std::string>{});
}

} // namespace
