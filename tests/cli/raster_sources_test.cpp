// Where a raster's heights come from: files inside GDAL's virtual file
// systems (a zip, a gzip) read as the plain file is, and the band that
// --band names read by every reader of the mesh command.
#include <gtest/gtest.h>

#include <gdal_priv.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"
#include "raster/RasterWindows.h"

namespace {

constexpr int kWidth = 48, kHeight = 40;

std::vector<double> hills(double lift, int height = kHeight) {
    std::vector<double> v(static_cast<std::size_t>(kWidth) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < kWidth; ++x)
            v[static_cast<std::size_t>(y) * kWidth + x] = lift + 30.0 * std::sin(x / 6.0) * std::cos(y / 5.0) + 0.5 * x;
    return v;
}

const std::vector<double> kTransform = {6.0, 1.0 / 1200, 0.0, 46.0, 0.0, -1.0 / 1200};

// Runs Debian's python3 on a one-line program; true when it exits 0.
bool python(const std::string& program) {
    const std::string command = "/usr/bin/python3 -c \"" + program + "\"";
    return std::system(command.c_str()) == 0;
}

// A GeoTIFF inside a zip (as dem.tif) and gzip-compressed on its own: the
// mesh command reads both through GDAL's paths as it reads the file, on one
// thread and on several.
TEST(RasterSources, VirtualFileSystemsReadAsTheFile) {
    TempFolder dir;
    const std::string tif = dir.path("dem.tif");
    ASSERT_TRUE(write_raster(tif, "GTiff", GDT_Float32, kWidth, kHeight, hills(100.0), std::nullopt, kTransform));
    ASSERT_TRUE(python("import zipfile; z = zipfile.ZipFile('" + dir.path("dem.zip") +
                       "', 'w'); z.write('" + tif + "', 'dem.tif'); z.close()"));
    ASSERT_TRUE(python("import gzip, shutil; shutil.copyfileobj(open('" + tif + "', 'rb'), gzip.open('" +
                       dir.path("dem.tif.gz") + "', 'wb'))"));

    for (const char* threads : {"1", "4"}) {
        const std::vector<std::string> job = {"--tolerance", "0.5", "--threads", threads, "--tile-size", "16", "-q"};
        auto mesh = [&](const std::string& input, const std::string& name) {
            std::vector<std::string> args = {input, "-o", dir.path(name)};
            args.insert(args.end(), job.begin(), job.end());
            const ToolRun run = run_optiland(args);
            EXPECT_EQ(run.exit_code, 0) << input << ": " << run.err;
            return read_file(dir.path(name));
        };
        const std::string plain = mesh(tif, "plain.obj");
        ASSERT_GT(plain.size(), 1000u);
        EXPECT_TRUE(mesh("/vsizip/" + dir.path("dem.zip") + "/dem.tif", "zipped.obj") == plain) << threads;
        EXPECT_TRUE(mesh("/vsigzip/" + dir.path("dem.tif.gz"), "gzipped.obj") == plain) << threads;
    }

    // A name the zip does not hold is an input error that names it.
    const std::string missing = "/vsizip/" + dir.path("dem.zip") + "/other.tif";
    const ToolRun run = run_optiland({missing, "-o", dir.path("missing.obj"), "-q"});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("'" + missing + "'"), std::string::npos) << run.err;
}

// A GeoTIFF of several float bands (row-major values each), created with
// GDAL's creation options `options` (e.g. PHOTOMETRIC=RGB).
bool write_bands(const std::string& path, GDALDataType type, int height, const std::vector<std::vector<double>>& bands,
                 std::vector<const char*> options = {}) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (gtiff == nullptr) return false;
    options.push_back(nullptr);
    std::unique_ptr<GDALDataset> ds(gtiff->Create(path.c_str(), kWidth, height, static_cast<int>(bands.size()), type,
                                                  const_cast<char**>(options.data())));
    if (ds == nullptr) return false;
    std::vector<double> gt = kTransform;
    ds->SetGeoTransform(gt.data());
    for (std::size_t b = 0; b < bands.size(); ++b) {
        std::vector<double> values = bands[b];
        if (ds->GetRasterBand(static_cast<int>(b) + 1)->RasterIO(GF_Write, 0, 0, kWidth, height, values.data(), kWidth,
                                                                 height, GDT_Float64, 0, 0, nullptr) != CE_None)
            return false;
    }
    return true;
}

// --band 2 of a three-band raster gives the mesh of a file that holds that
// band alone: on one thread, on several (each reading rows through a
// dataset of its own), with the export's heights, and through the reader
// by windows; a band the file lacks is an input error that says how many
// it has.
TEST(RasterSources, BandNamesTheBandEveryReaderReads) {
    constexpr int kTall = 150; // several bands of rows, read side by side
    TempFolder dir;
    const std::vector<double> wanted = hills(100.0, kTall);
    const std::string multi = dir.path("multi.tif"), single = dir.path("single.tif");
    ASSERT_TRUE(write_bands(multi, GDT_Float32, kTall, {hills(5000.0, kTall), wanted, std::vector<double>(wanted.size(), -7.0)}));
    ASSERT_TRUE(write_bands(single, GDT_Float32, kTall, {wanted}));

    for (const std::vector<std::string>& job :
         {std::vector<std::string>{"--threads", "1"}, std::vector<std::string>{"--threads", "4", "--tile-size", "16"},
          std::vector<std::string>{"--threads", "1", "--heights", "export"}}) {
        auto mesh = [&](const std::string& input, const std::string& name, std::vector<std::string> more) {
            std::vector<std::string> args = {input, "-o", dir.path(name), "--tolerance", "0.5", "-q"};
            args.insert(args.end(), job.begin(), job.end());
            args.insert(args.end(), more.begin(), more.end());
            const ToolRun run = run_optiland(args);
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(run.err, "") << "a float band of no colour is not warned of";
            return read_file(dir.path(name));
        };
        const std::string expected = mesh(single, "single.obj", {});
        ASSERT_GT(expected.size(), 1000u);
        EXPECT_TRUE(mesh(multi, "band2.obj", {"--band", "2"}) == expected) << testing::PrintToString(job);
        EXPECT_FALSE(mesh(multi, "band1.obj", {}) == expected) << "band 1 by default";
    }

    std::string error;
    const GdalWindows windows(multi, "", 1 << 20, error, 2);
    ASSERT_EQ(error, "");
    const std::unique_ptr<Map> window = windows.window(3, 100, 20, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(window->height_at(x, y),
                      static_cast<double>(static_cast<float>(wanted[static_cast<std::size_t>(100 + y) * kWidth + 3 + x])))
                << x << "," << y;
    const GdalWindows none(multi, "", 1 << 20, error, 4);
    EXPECT_NE(error.find("has 3 bands, no band 4"), std::string::npos) << error;

    const ToolRun missing = run_optiland({multi, "-o", dir.path("none.obj"), "--band", "4"});
    EXPECT_EQ(missing.exit_code, 2) << missing.err;
    EXPECT_NE(missing.err.find("'" + multi + "' has 3 bands, no band 4"), std::string::npos) << missing.err;
    const ToolRun zero = run_optiland({multi, "-o", dir.path("none.obj"), "--band", "0"});
    EXPECT_EQ(zero.exit_code, 1) << zero.err;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"band1.obj", "band2.obj", "multi.tif", "single.obj", "single.tif"}));
}

// A picture's channels are meshed when asked for, with a warning naming the
// band's colour; -q silences it.
TEST(RasterSources, ColourBandsAreWarnedOf) {
    TempFolder dir;
    const std::string rgba = dir.path("rgba.tif");
    std::vector<std::vector<double>> channels;
    for (int b = 0; b < 4; ++b) {
        std::vector<double> v = hills(60.0);
        for (double& c : v) c = std::floor(c * (b + 1) / 2);
        channels.push_back(v);
    }
    ASSERT_TRUE(write_bands(rgba, GDT_Byte, kHeight, channels, {"PHOTOMETRIC=RGB", "ALPHA=YES"}));
    const struct {
        std::vector<std::string> more;
        const char* colour; // null: no warning
    } cases[] = {
        {{}, "red"}, {{"--band", "3"}, "blue"}, {{"--band", "4"}, "alpha"}, {{"--band", "2", "-q"}, nullptr}};
    for (const auto& c : cases) {
        std::vector<std::string> args = {rgba, "-o", dir.path("rgba.obj"), "--threads", "1"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const ToolRun run = run_optiland(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const std::string band = c.more.empty() ? "1" : c.more[1];
        const std::size_t warning = run.err.find("optiland: warning: band " + band + " of input '" + rgba + "' is the ");
        if (c.colour == nullptr) {
            EXPECT_EQ(run.err, "");
        } else {
            ASSERT_NE(warning, std::string::npos) << run.err;
            EXPECT_NE(run.err.find(std::string(c.colour) + " band of a colour image (4 bands)"), std::string::npos)
                << run.err;
        }
    }
}

} // namespace
