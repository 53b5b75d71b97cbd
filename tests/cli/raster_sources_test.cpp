// Where a raster's heights come from: files inside GDAL's virtual file
// systems (a zip, a gzip) read as the plain file is, and the band that
// --band names read by every reader of the mesh command.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

constexpr int kWidth = 48, kHeight = 40;

std::vector<double> hills(double lift) {
    std::vector<double> v(static_cast<std::size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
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

} // namespace
