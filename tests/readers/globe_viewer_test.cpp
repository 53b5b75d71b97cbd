// A pyramid of quantized-mesh tiles (tests/readers/synthetic_pyramid.h)
// judged whole by the decoder (every tile valid, neighbours sharing their
// edges, layer.json listing exactly the tiles on disk), then served on the
// loopback interface and loaded by CesiumJS in headless Chromium
// (tests/readers/terrain_view_check.mjs): the terrain provider must request
// tiles and accept every one it asked for, with no error, and the picture
// must show the globe.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "geo_fixture.h"
#include "synthetic_pyramid.h"

namespace {

double json_value(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return std::nan("");
    const char* value = json.c_str() + at + key.size() + 4;
    if (std::string(value, 4) == "true") return 1;
    if (std::string(value, 5) == "false") return 0;
    return std::strtod(value, nullptr);
}

TEST(GlobeViewer, CesiumRequestsAndAcceptsEveryTileWithoutError) {
    ReaderFolder folder;
    const std::string pyramid = folder.file("pyramid");
    ASSERT_EQ(write_synthetic_pyramid(pyramid, 2, true), 2 + 8 + 32);

    int status = 0;
    const std::string summary = run_command(std::string(DEBIAN_PYTHON) + " " +
                                                quoted(READERS_DIR "/quantized_mesh_check.py") + " --pyramid " +
                                                quoted(pyramid) + " 2>&1",
                                            &status);
    ASSERT_EQ(status, 0) << summary;
    EXPECT_EQ(json_value(summary, "tiles"), 42) << summary;
    EXPECT_NE(summary.find("\"failures\": []"), std::string::npos) << summary;
    for (const char* zero : {"trailing_bytes", "indices_out_of_range", "clockwise_triangles", "edge_mismatches",
                             "edge_duplicates", "horizon_violations", "bad_padding", "bad_height_range",
                             "shared_edge_mismatches", "availability_missing", "availability_extra"})
        EXPECT_EQ(json_value(summary, zero), 0) << zero << "\n" << summary;
    EXPECT_LE(json_value(summary, "sphere_excess"), 1e-6) << summary;
    // The occlusion point holds every decoded vertex with a margin (a
    // millionth) that no viewer's rounding eats up.
    EXPECT_LE(json_value(summary, "horizon_ratio"), 1.0 - 1e-7) << summary;
    EXPECT_EQ(json_value(summary, "horizon_unbounded_tiles"), 2) << "zoom 0's two tiles\n" << summary;
    EXPECT_LE(json_value(summary, "normals_angle"), 1.0) << summary;
    EXPECT_EQ(json_value(summary, "layer_json_ok"), 1) << summary;

    const std::string shot = folder.file("view.png");
    const std::string out = run_command(std::string(NODE_PROGRAM) + " " + quoted(READERS_DIR "/terrain_view_check.mjs") +
                                            " " + quoted(CHROMIUM_PROGRAM) + " " + quoted(pyramid) + " " +
                                            quoted(shot) + " 4 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    std::istringstream in(out);
    std::string line, state;
    int requested = -1, received = -1, accepted = -1, cancelled = -1, served = -1;
    std::vector<std::string> problems;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "state") words >> state;
        else if (tag == "requested") words >> requested;
        else if (tag == "received") words >> received;
        else if (tag == "accepted") words >> accepted;
        else if (tag == "cancelled") words >> cancelled;
        else if (tag == "served") words >> served;
        else if (tag == "error" || tag == "pageerror" || tag == "requestfailed" || tag == "notfound" ||
                 tag == "outside" || tag == "failure" || (tag == "console" && line.rfind("console error", 0) == 0))
            problems.push_back(line);
    }
    EXPECT_EQ(state, "ready") << out;
    EXPECT_TRUE(problems.empty()) << out;
    // At least zoom 0's two tiles and some below; every request answered
    // and made into a mesh, none withdrawn that was not counted.
    EXPECT_GE(requested, 4) << out;
    EXPECT_EQ(received + cancelled, requested) << out;
    EXPECT_EQ(accepted, received) << out;
    EXPECT_GE(served, received) << out;

    // The globe fills a good share of the picture (the sky is black).
    const std::string lit = run_command("convert " + quoted(shot) +
                                            " -colorspace gray -threshold 8% -format '%[fx:mean]' info: 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << lit;
    EXPECT_GT(std::strtod(lit.c_str(), nullptr), 0.5) << lit;
}

} // namespace
