// Every kind of output opened by a real reader: Ghostscript for the EPS,
// assimp for the OBJ, netpbm for the DEM and a VRML 2.0 converter for the
// world. scripts/deps.sh installs them; a test skips only when its program
// is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "output/output_fixtures.h"
#include "output/refined_mesh.h"
#include "output/temp_folder.h"
#include "plugin/heightfield/PgmReader.h"
#include "plugin/output/Output.h"

namespace {

constexpr int kWidth = 81;
constexpr int kHeight = 49;
constexpr int kPoints = 300;

bool have(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

Finished run(const TempFolder& folder, const std::string& command) {
    const std::string out = folder.file("reader.out"), err = folder.file("reader.err");
    const int raw = std::system((command + " >'" + out + "' 2>'" + err + "' </dev/null").c_str());
    return Finished{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, file_text(out), file_text(err)};
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The numbers of a text, in order, whatever separates them.
std::vector<double> numbers_in(const std::string& text) {
    std::vector<double> out;
    const char* p = text.c_str();
    while (*p != '\0') {
        const bool sign = (*p == '-' || *p == '+') && (std::isdigit(static_cast<unsigned char>(p[1])) || p[1] == '.');
        if (sign || std::isdigit(static_cast<unsigned char>(*p)) ||
            (*p == '.' && std::isdigit(static_cast<unsigned char>(p[1])))) {
            char* end = nullptr;
            out.push_back(std::strtod(p, &end));
            p = end;
        } else {
            ++p;
        }
    }
    return out;
}

// The numbers that follow the first `label` in `text`, on its line.
std::vector<double> numbers_after(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) return {};
    const std::size_t end = text.find('\n', at);
    return numbers_in(text.substr(at + label.size(), end == std::string::npos ? std::string::npos : end - at - label.size()));
}

class Readers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_refined_job(kWidth, kHeight, kPoints, 0.5, 2.5));
        job.triangulation->visit_faces(
            [](Triangle* t, void* list) { static_cast<std::vector<Triangle*>*>(list)->push_back(t); }, &faces);
    }
    std::string write(const std::string& name, const char* texture = "") {
        const std::string path = folder.file(name);
        EXPECT_TRUE(write_output(path.c_str(), texture, 0x00FF8000u)) << name;
        return path;
    }
    TempFolder folder;
    std::vector<Triangle*> faces;
};

TEST_F(Readers, GhostscriptDrawsTheEpsInsideItsBoundingBox) {
    if (!have("gs")) GTEST_SKIP() << "gs (ghostscript) is not installed";
    const std::string path = write("mesh.eps");
    const Finished r = run(folder, "gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=bbox " + quoted(path));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> box = numbers_after(r.err, "%%HiResBoundingBox:");
    ASSERT_EQ(box.size(), 4u) << r.err;
    // What was drawn fills the declared box 0 0 W-1 H-1 (give or take half
    // the line width and a device pixel): without the flip's translation it
    // would lie below the page.
    const double want[4] = {0, 0, kWidth - 1, kHeight - 1};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(box[i], want[i], 0.25) << r.err;
}

TEST_F(Readers, AssimpReadsTheObj) {
    if (!have("assimp")) GTEST_SKIP() << "assimp (assimp-utils) is not installed";
    const std::string path = write("mesh.obj");
    const Finished r = run(folder, "assimp info " + quoted(path));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(numbers_after(r.out, "Vertices:"), std::vector<double>{kPoints}) << r.out;
    EXPECT_EQ(numbers_after(r.out, "Faces:"), std::vector<double>{static_cast<double>(faces.size())}) << r.out;
    const std::vector<double> top = numbers_after(r.out, "Maximum point");
    ASSERT_EQ(top.size(), 3u) << r.out;
    EXPECT_EQ(top[0], kWidth - 1);
    EXPECT_EQ(top[1], kHeight - 1);
    EXPECT_EQ(top[2], job.height_map->max_height) << "the highest point becomes a vertex first";
}

TEST_F(Readers, NetpbmReadsTheDem) {
    if (!have("pamfile") || !have("pamtopnm")) GTEST_SKIP() << "netpbm is not installed";
    const std::string path = write("mesh.dem");
    const Finished info = run(folder, "pamfile " + quoted(path));
    ASSERT_EQ(info.status, 0) << info.err;
    std::ostringstream want;
    want << "PGM plain, " << kWidth << " by " << kHeight << "  maxval " << job.height_map->max_height;
    EXPECT_NE(info.out.find(want.str()), std::string::npos) << info.out;

    // Read back value for value: the reader's plain rewrite holds the same
    // numbers (its header has the same three).
    const Finished copy = run(folder, "pamtopnm -plain " + quoted(path));
    ASSERT_EQ(copy.status, 0) << copy.err;
    ASSERT_EQ(copy.out.substr(0, 2), "P2");
    EXPECT_EQ(numbers_in(copy.out.substr(2)), numbers_in(file_text(path).substr(2)));
}

// The DEM of a 32-bit map with heights past 2^31 - 1 stays within the grey
// range of PGM, so netpbm and the engine's own reader take it.
TEST(DemReaders, HeightsBeyondThePgmRange) {
    ASSERT_NO_FATAL_FAILURE(start_job(32, 3, 2, "0 70000 4294967295\n100 3000000000 65535\n"));
    TempFolder folder;
    const std::string path = folder.file("high.dem");
    ASSERT_TRUE(write_output(path.c_str(), "", 0));

    std::ifstream in(path, std::ios::binary);
    const std::unique_ptr<Map> map = read_pgm_map(in);
    ASSERT_NE(map, nullptr) << file_text(path);
    EXPECT_EQ(map->width, 3);
    EXPECT_EQ(map->height, 2);
    EXPECT_EQ(map->max_height, 65535.0);

    if (!have("pamfile") || !have("pgmtopgm") || !have("pamtopnm")) GTEST_SKIP() << "netpbm is not installed";
    const Finished info = run(folder, "pamfile " + quoted(path));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("PGM plain, 3 by 2  maxval 65535"), std::string::npos) << info.out;
    // pgmtopgm reads standard input only.
    const Finished copy = run(folder, "(pgmtopgm <" + quoted(path) + " | pamtopnm -plain)");
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(numbers_in(copy.out.substr(2)), numbers_in(file_text(path).substr(2)));
}

// The inside of the first VRML string after `field` in `text`, unescaped.
std::string string_field(const std::string& text, const std::string& field) {
    std::size_t at = text.find(field);
    if (at == std::string::npos) return "<no " + field + ">";
    at = text.find('"', at);
    std::string value;
    for (std::size_t i = at + 1; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
        value += text[i];
    }
    return value;
}

// The numbers of the first bracketed list after `anchor`.
std::vector<double> list_after(const std::string& text, const std::string& anchor) {
    std::size_t at = text.find(anchor);
    if (at == std::string::npos) return {};
    const std::size_t open = text.find('[', at), close = text.find(']', open);
    return numbers_in(text.substr(open + 1, close - open - 1));
}

TEST_F(Readers, VrmlConverterReadsTheWorld) {
    if (!have("tovrmlx3d")) GTEST_SKIP() << "tovrmlx3d (view3dscene) is not installed";
    const char* texture = "C:\\Textures\\\"quoted\" \\\\share\\land.bmp";
    const std::string path = write("mesh.wrl", texture);
    const Finished r = run(folder, "tovrmlx3d " + quoted(path));
    ASSERT_EQ(r.status, 0) << r.err;
    // The converter exits with 0 even when it gives up half-way; it says so
    // on its error stream.
    EXPECT_EQ(r.err, "") << "the reader complained";

    EXPECT_EQ(string_field(r.out, "url"), texture);
    const std::vector<double> sky_read = numbers_after(r.out, "skyColor");
    ASSERT_GE(sky_read.size(), 3u);
    EXPECT_NEAR(sky_read[0], 0.0, 1e-6);
    EXPECT_NEAR(sky_read[1], 128 / 255.0, 1e-6);
    EXPECT_NEAR(sky_read[2], 1.0, 1e-6);

    const std::vector<double> index = list_after(r.out, "coordIndex");
    const std::vector<double> points = list_after(r.out, "Coordinate");
    const std::vector<double> texels = list_after(r.out, "TextureCoordinate");
    ASSERT_EQ(index.size(), 4 * faces.size());
    ASSERT_EQ(points.size(), 3u * kPoints);
    ASSERT_EQ(texels.size(), 2u * kPoints);
    // Each face's corners, as the reader sees them, where the mesh has them.
    for (std::size_t f = 0; f < faces.size(); ++f) {
        const Vec2* corners[3] = {&faces[f]->corner1(), &faces[f]->corner2(), &faces[f]->corner3()};
        EXPECT_EQ(index[4 * f + 3], -1);
        for (int k = 0; k < 3; ++k) {
            const auto i = static_cast<std::size_t>(index[4 * f + k]);
            ASSERT_LT(i, static_cast<std::size_t>(kPoints));
            const double c = corners[k]->x, row = corners[k]->y;
            const double h = job.height_map->height_at(static_cast<int>(c), static_cast<int>(row));
            EXPECT_EQ(points[3 * i], std::trunc(c * 2.5));
            EXPECT_NEAR(points[3 * i + 1], h * 0.5, 1e-3);
            EXPECT_EQ(points[3 * i + 2], std::trunc(row * 2.5));
            EXPECT_NEAR(texels[2 * i], c / kWidth, 1e-6);
            EXPECT_NEAR(texels[2 * i + 1], 1 - row / kHeight, 1e-6);
        }
    }
}

} // namespace
