#include "cli/fixtures.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tools/fractal_terrain.h"

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "optiland_cli_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
}

TempFolder::~TempFolder() {
    if (root_.empty()) return;
    std::error_code ec;
    // A test may have made a subfolder read-only.
    for (const auto& e : fs::recursive_directory_iterator(root_, ec))
        if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

std::vector<std::string> TempFolder::entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::uint32_t> terrain_steps(int width, int height, std::uint32_t seed) {
    return fractal_terrain(width, height, seed, 4000);
}

void write_text_pgm(const std::string& path, int width, int height, const std::vector<std::uint32_t>& samples,
                    int maxval) {
    std::ostringstream s;
    s << "P2\n" << width << " " << height << "\n" << maxval << "\n";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) s << samples[static_cast<std::size_t>(y) * width + x] << ' ';
        s << '\n';
    }
    write_file(path, s.str());
}

bool write_raster(const std::string& path, const char* driver, GDALDataType type, int width, int height,
                  const std::vector<double>& values, std::optional<double> nodata,
                  const std::vector<double>& geo_transform, int epsg) {
    GDALAllRegister();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDriver* target = GetGDALDriverManager()->GetDriverByName(driver);
    if (mem == nullptr || target == nullptr) return false;
    std::unique_ptr<GDALDataset> source(mem->Create("", width, height, 1, type, nullptr));
    if (source == nullptr) return false;
    GDALRasterBand* band = source->GetRasterBand(1);
    if (nodata) band->SetNoDataValue(*nodata);
    if (geo_transform.size() == 6) {
        std::vector<double> gt = geo_transform;
        source->SetGeoTransform(gt.data());
        if (epsg != 0) {
            OGRSpatialReference srs;
            if (srs.importFromEPSG(epsg) != OGRERR_NONE || source->SetSpatialRef(&srs) != CE_None) return false;
        } else {
            source->SetProjection(
                "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
                "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]");
        }
    }
    std::vector<double> copy = values;
    if (band->RasterIO(GF_Write, 0, 0, width, height, copy.data(), width, height, GDT_Float64, 0, 0, nullptr) !=
        CE_None)
        return false;
    GDALDataset* written = target->CreateCopy(path.c_str(), source.get(), FALSE, nullptr, nullptr, nullptr);
    if (written == nullptr) return false;
    GDALClose(written);
    return true;
}

namespace {

std::string output_of(const std::string& command, int& status) {
    std::string out;
    status = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        status = pclose(pipe);
    }
    return out;
}

} // namespace

std::string command_output(const std::string& command) {
    int status;
    return output_of(command, status);
}

std::string script_report(const std::string& command) {
    int status;
    const std::string out = output_of(command, status);
    if (status != 0) ADD_FAILURE() << "the check failed: " << command << "\n" << out;
    return out;
}

std::string evaluate_mesh(const std::string& raster, const std::string& obj) {
    return script_report("/usr/bin/python3 " EVALUATE_MESH_SCRIPT " '" + raster + "' '" + obj + "'");
}

double report_figure(const std::string& report, const std::string& key) {
    const std::size_t at = report.find("\"" + key + "\": ");
    return at == std::string::npos ? std::nan("") : std::strtod(report.c_str() + at + key.size() + 4, nullptr);
}
