// HTML previews opened from the disk by headless Chromium and Firefox
// (tests/readers/preview_check.mjs), judged from what the browser reported
// and from its screenshots: the page settles with no error and fetches
// nothing, shows the figures, the terrain fills a good share of the
// picture, the wireframe toggle, the height choice and a drag change it,
// and a pyramid is lit from the north-west.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "geo_fixture.h"
#include "map/HtmlPreviewWriter.h"

namespace {

struct PageFacts {
    int status = -1;
    std::string output;
    std::string state;
    std::vector<std::string> problems; // console errors, page errors, failed or outside requests
    std::array<int, 3> background{-1, -1, -1};
    std::array<int, 4> panel{0, 0, 0, 0}; // x, y, width, height
    std::vector<std::string> text;
    std::map<std::string, std::string> shots;
};

PageFacts open_in(const std::string& browser, const std::string& page, const std::string& shot_prefix) {
    const std::string program = browser == "chromium" ? CHROMIUM_PROGRAM : FIREFOX_PROGRAM;
    PageFacts facts;
    facts.output = run_command(std::string(NODE_PROGRAM) + " " + quoted(READERS_DIR "/preview_check.mjs") + " " +
                                   browser + " " + quoted(program) + " " + quoted(page) + " " + quoted(shot_prefix) +
                                   " 2>&1",
                               &facts.status);
    std::istringstream in(facts.output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        const std::string rest = line.size() > tag.size() + 1 ? line.substr(tag.size() + 1) : "";
        if (tag == "state") {
            fields >> facts.state;
        } else if (tag == "pageerror" || tag == "requestfailed" || tag == "request" || tag == "failure" ||
                   (tag == "console" && rest.rfind("error ", 0) == 0)) {
            facts.problems.push_back(line);
        } else if (tag == "background") {
            fields >> facts.background[0] >> facts.background[1] >> facts.background[2];
        } else if (tag == "panel") {
            fields >> facts.panel[0] >> facts.panel[1] >> facts.panel[2] >> facts.panel[3];
        } else if (tag == "text") {
            facts.text.push_back(rest);
        } else if (tag == "shot") {
            std::string name, file;
            fields >> name >> file;
            facts.shots[name] = file;
        }
    }
    return facts;
}

// The line after `label` among the panel's lines (its value), or "".
std::string value_after(const std::vector<std::string>& lines, const std::string& label) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == label) return lines[i + 1];
    return {};
}

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* at(int x, int y) const { return &rgb[3 * (static_cast<std::size_t>(y) * width + x)]; }
};

// A PNG's pixels, through ImageMagick's binary PPM.
Picture read_picture(const std::string& png) {
    int status = 0;
    const std::string ppm = run_command("convert " + quoted(png) + " -depth 8 ppm:- 2>/dev/null", &status);
    Picture p;
    std::istringstream in(ppm);
    std::string magic;
    int maxval = 0;
    in >> magic >> p.width >> p.height >> maxval;
    in.get();
    EXPECT_EQ(status, 0) << png;
    EXPECT_EQ(magic, "P6") << png;
    EXPECT_EQ(maxval, 255) << png;
    const std::size_t size = 3 * static_cast<std::size_t>(std::max(p.width, 0)) * std::max(p.height, 0);
    const std::size_t offset = static_cast<std::size_t>(in.tellg());
    if (magic != "P6" || ppm.size() < offset + size) {
        ADD_FAILURE() << png << " could not be read";
        return {};
    }
    p.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(offset), ppm.begin() + static_cast<std::ptrdiff_t>(offset + size));
    return p;
}

bool differ(const std::uint8_t* a, const std::uint8_t* b) {
    for (int k = 0; k < 3; ++k)
        if (std::abs(int(a[k]) - int(b[k])) > 16) return true;
    return false;
}

// The pixels outside the panel that lies over the view.
template <class F>
void each_view_pixel(const Picture& p, const std::array<int, 4>& panel, F f) {
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const bool under_panel = x >= panel[0] && x < panel[0] + panel[2] && y >= panel[1] && y < panel[1] + panel[3];
            if (!under_panel) f(x, y);
        }
}

// The share of the view's pixels that are not the background.
double coverage(const Picture& p, const PageFacts& facts) {
    const std::uint8_t background[3] = {static_cast<std::uint8_t>(facts.background[0]),
                                        static_cast<std::uint8_t>(facts.background[1]),
                                        static_cast<std::uint8_t>(facts.background[2])};
    std::size_t all = 0, terrain = 0;
    each_view_pixel(p, facts.panel, [&](int x, int y) {
        ++all;
        terrain += differ(p.at(x, y), background);
    });
    return all ? double(terrain) / double(all) : 0.0;
}

// The share of the view's pixels that differ between two pictures.
double changed(const Picture& a, const Picture& b, const std::array<int, 4>& panel) {
    if (a.width != b.width || a.height != b.height) return 1.0;
    std::size_t all = 0, different = 0;
    each_view_pixel(a, panel, [&](int x, int y) {
        ++all;
        different += differ(a.at(x, y), b.at(x, y));
    });
    return all ? double(different) / double(all) : 0.0;
}

// A square pyramid on a UTM-sized map: 3000 m across, 1000 m high (slopes
// of 34 degrees, so that the view from 50 degrees above the horizon shows
// the north face too), its four faces towards north, east, south and west.
GeoFixture pyramid() {
    GeoFixture fx;
    const double x0 = 500000, y0 = 4650000, z0 = 1000;
    fx.mesh.positions = {x0, y0, z0, x0 + 3000, y0, z0, x0 + 3000, y0 + 3000, z0, x0, y0 + 3000, z0,
                         x0 + 1500, y0 + 1500, z0 + 1000};
    fx.mesh.grid_points = {0, 100, 100, 100, 100, 0, 0, 0, 50, 50};
    // South, east, north, west faces, counter-clockwise seen from above.
    fx.mesh.faces = {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4};
    fx.tolerance = 1.0;
    fx.largest_error = 0.0;
    return fx;
}

struct Case {
    const char* name;
    std::function<GeoFixture()> make;
    const char* title;
    const char* crs;
    bool pyramid = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HtmlPreviewInBrowsers : public ::testing::TestWithParam<std::tuple<Case, const char*>> {};

TEST_P(HtmlPreviewInBrowsers, OpensFromTheDiskAndShowsTheTerrain) {
    const Case& c = std::get<0>(GetParam());
    const std::string browser = std::get<1>(GetParam());
    ReaderFolder folder;
    const GeoFixture fx = c.make();
    ASSERT_GT(fx.mesh.face_count(), 0u);
    HtmlOptions options;
    options.title = c.title;
    options.figures = {c.crs, c.pyramid ? 5 : static_cast<std::size_t>(job.triangulation->point_count()),
                       fx.mesh.face_count(), fx.largest_error, fx.tolerance};
    const std::string page = folder.file("terrain preview.html");
    {
        std::ofstream os(page, std::ios::binary);
        std::string error;
        ASSERT_TRUE(write_html_preview(os, fx.mesh, options, &error)) << error;
    }

    const PageFacts facts = open_in(browser, page, folder.file("shot"));
    EXPECT_EQ(facts.status, 0) << facts.output.substr(0, 4000);
    for (const std::string& p : facts.problems) ADD_FAILURE() << p;
    ASSERT_EQ(facts.state, "ready") << facts.output.substr(0, 4000);

    // The figures, as the browser shows them.
    ASSERT_FALSE(facts.text.empty());
    EXPECT_EQ(facts.text[0], c.title);
    EXPECT_EQ(value_after(facts.text, "Points"), std::to_string(options.figures.points));
    EXPECT_EQ(value_after(facts.text, "Triangles"), std::to_string(options.figures.triangles));
    // Four significant digits, as a reader takes it in.
    const std::string shown_error = value_after(facts.text, "Largest error");
    EXPECT_NEAR(std::stod(shown_error), fx.largest_error, 5e-4 * std::abs(fx.largest_error)) << shown_error;
    EXPECT_LE(shown_error.size(), 9u) << shown_error; // not all seventeen
    EXPECT_EQ(std::stod(value_after(facts.text, "Tolerance")), fx.tolerance);
    EXPECT_EQ(value_after(facts.text, "CRS"), *c.crs ? c.crs : "none given");

    for (const char* name : {"shaded", "wireframe", "shaded-again", "exaggerated", "turned"})
        ASSERT_EQ(facts.shots.count(name), 1u) << "no screenshot " << name << "\n" << facts.output.substr(0, 4000);
    const Picture shaded = read_picture(facts.shots.at("shaded"));
    ASSERT_GT(shaded.width, 0);
    const double covered = coverage(shaded, facts);
    EXPECT_GT(covered, 0.2) << "the terrain covers too little of the picture";
    EXPECT_LT(covered, 0.95) << "the whole picture is terrain: the camera is not fitted to the mesh";

    const std::array<int, 4>& panel = facts.panel;
    EXPECT_GT(changed(shaded, read_picture(facts.shots.at("wireframe")), panel), 0.002)
        << "the W key did not lay the wireframe over the surface";
    EXPECT_LT(changed(shaded, read_picture(facts.shots.at("shaded-again")), panel), 0.0001)
        << "the button did not take the wireframe away";
    EXPECT_GT(changed(shaded, read_picture(facts.shots.at("exaggerated")), panel), 0.01)
        << "stretching the heights left the picture as it was";
    EXPECT_GT(changed(shaded, read_picture(facts.shots.at("turned")), panel), 0.01)
        << "dragging across the view did not turn it";

    if (c.pyramid) {
        // Seen from the south, the west face is on the left and the north
        // face at the top: with the light from the north-west, the left half
        // of the pyramid is brighter than the right (not a light from the
        // north alone), the upper half than the lower (not from the west
        // alone), and the upper-left quarter most of all than the lower-right.
        int x_lo = shaded.width, x_hi = -1, y_lo = shaded.height, y_hi = -1;
        const std::uint8_t background[3] = {static_cast<std::uint8_t>(facts.background[0]),
                                            static_cast<std::uint8_t>(facts.background[1]),
                                            static_cast<std::uint8_t>(facts.background[2])};
        auto is_terrain = [&](int x, int y) { return differ(shaded.at(x, y), background); };
        each_view_pixel(shaded, panel, [&](int x, int y) {
            if (!is_terrain(x, y)) return;
            x_lo = std::min(x_lo, x), x_hi = std::max(x_hi, x), y_lo = std::min(y_lo, y), y_hi = std::max(y_hi, y);
        });
        const double x_mid = (x_lo + x_hi) / 2.0, y_mid = (y_lo + y_hi) / 2.0;
        enum { left, right, upper, lower, upper_left, lower_right, parts };
        double sum[parts] = {};
        std::size_t count[parts] = {};
        each_view_pixel(shaded, panel, [&](int x, int y) {
            if (!is_terrain(x, y)) return;
            const std::uint8_t* p = shaded.at(x, y);
            const double brightness = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            const bool west = x < x_mid, north = y < y_mid;
            for (int part : {west ? left : right, north ? upper : lower}) {
                sum[part] += brightness;
                ++count[part];
            }
            if (west == north) {
                sum[west ? upper_left : lower_right] += brightness;
                ++count[west ? upper_left : lower_right];
            }
        });
        double mean[parts];
        for (int part = 0; part < parts; ++part) {
            ASSERT_GT(count[part], 1000u) << "part " << part;
            mean[part] = sum[part] / count[part];
        }
        EXPECT_GT(mean[left], mean[right] + 10) << "left " << mean[left] << ", right " << mean[right];
        EXPECT_GT(mean[upper], mean[lower] + 10) << "upper " << mean[upper] << ", lower " << mean[lower];
        EXPECT_GT(mean[upper_left], mean[lower_right] + 30)
            << "upper left " << mean[upper_left] << ", lower right " << mean[lower_right];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, HtmlPreviewInBrowsers,
    ::testing::Combine(
        ::testing::Values(
            // A title that HTML would take for markup shows as the text it is.
            Case{"TerrainWithAHole", [] { return make_geo_fixture(81, 61, Holes::window, 0.5, kUtm, 1000.0, -2000.0); },
                 "Ridge <north> & \"south\" </script>", "EPSG:32614"},
            // Over 65535 vertices: 32-bit indices.
            Case{"LargeTerrain", [] { return make_geo_fixture(301, 301, Holes::none, 0.0); }, "large.tif",
                 "EPSG:32614 (WGS 84 / UTM zone 14N)"},
            Case{"PyramidLitFromTheNorthWest", pyramid, "pyramid", "", true}),
        ::testing::Values("chromium", "firefox")),
    [](const ::testing::TestParamInfo<std::tuple<Case, const char*>>& param) {
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param);
    });

} // namespace
