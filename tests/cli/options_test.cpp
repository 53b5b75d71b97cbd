// The command line as the tool reads it: the dialog's defaults, the scales
// held as 32-bit floats, the colour as 0x00BBGGRR.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/optiland/Options.h"

namespace {

ParsedCommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "optiland");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream errors;
    std::streambuf* old = std::cerr.rdbuf(errors.rdbuf());
    ParsedCommandLine parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
    std::cerr.rdbuf(old);
    return parsed;
}

// The dialog's values, but no point limit: the tolerance decides.
TEST(Options, DefaultsAreTheDialogsButForThePointLimit) {
    const ParsedCommandLine parsed = parse({"in.tif", "-o", "out.obj"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& o = std::get<Options>(parsed);
    EXPECT_EQ(o.input, "in.tif");
    EXPECT_EQ(o.output, "out.obj");
    EXPECT_EQ(o.tolerance, 10);
    EXPECT_EQ(o.polygons, -1);
    EXPECT_EQ(o.vertical_scale, 1.0);
    EXPECT_EQ(o.horizontal_scale, 30.0);
    EXPECT_EQ(o.texture, "texture.jpg");
    EXPECT_EQ(o.background, 0u);
    EXPECT_EQ(o.format, OutputFormat::OBJ); // from the name
    EXPECT_FALSE(o.quiet);
    EXPECT_TRUE(o.true_heights);
    EXPECT_TRUE(o.map_coordinates);
}

TEST(Options, ValuesAsTheExportHoldsThem) {
    const ParsedCommandLine parsed =
        parse({"-o", "x", "in", "--tolerance", "0.25", "--polygons", "-1", "--vertical-scale", "0.1",
               "--horizontal-scale=1e-3", "--background", "#1a2B3c", "--format", "wrl", "--texture", "", "-q"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& o = std::get<Options>(parsed);
    EXPECT_EQ(o.tolerance, 0.25);
    EXPECT_EQ(o.polygons, -1);
    // 0.1 runs as the nearest float, 0.100000001490116.
    EXPECT_EQ(o.vertical_scale, static_cast<double>(0.1f));
    EXPECT_NE(o.vertical_scale, 0.1);
    EXPECT_EQ(o.horizontal_scale, static_cast<double>(1e-3f));
    EXPECT_EQ(o.background, 0x3C2B1Au); // red in the lowest byte
    EXPECT_EQ(o.format, OutputFormat::VRML);
    EXPECT_EQ(o.texture, "");
    EXPECT_TRUE(o.quiet);
}

// A point limit alone is a budget (tolerance 0); with a tolerance, or
// without a limit, the tolerance decides as given.
TEST(Options, PointsWithoutToleranceAreABudget) {
    struct Case {
        std::vector<std::string> args;
        double tolerance;
        int points;
        bool budget;
    };
    const Case cases[] = {
        {{}, 10.0, -1, false},
        {{"--points", "500"}, 0.0, 500, true},
        {{"--polygons", "0"}, 0.0, 0, true},
        {{"--points", "500", "--tolerance", "10"}, 10.0, 500, false},
        {{"--tolerance", "2.5", "--points", "500"}, 2.5, 500, false},
        {{"--points", "-1"}, 10.0, -1, false},
        {{"--tolerance", "0"}, 0.0, -1, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"in.tif", "-o", "out.obj"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ParsedCommandLine parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << testing::PrintToString(c.args);
        const Options& o = std::get<Options>(parsed);
        EXPECT_EQ(o.tolerance, c.tolerance) << testing::PrintToString(c.args);
        EXPECT_EQ(o.polygons, c.points) << testing::PrintToString(c.args);
        EXPECT_EQ(o.point_budget, c.budget) << testing::PrintToString(c.args);
    }
}

TEST(Options, ColoursAndKinds) {
    EXPECT_EQ(parse_colour("#FF0000"), 0x0000FFu);
    EXPECT_EQ(parse_colour("#00ff00"), 0x00FF00u);
    EXPECT_EQ(parse_colour("#0000FF"), 0xFF0000u);
    for (const char* bad : {"", "#", "FF0000", "#FF000", "#FF00000", "#GG0000", "red", "#-10000"})
        EXPECT_FALSE(parse_colour(bad).has_value()) << bad;

    const std::pair<const char*, OutputFormat> kinds[] = {{"tin", OutputFormat::TIN}, {"obj", OutputFormat::OBJ},
                                                          {"wrl", OutputFormat::VRML}, {"eps", OutputFormat::EPS},
                                                          {"dem", OutputFormat::DEM}, {"rms", OutputFormat::RMS}};
    for (const auto& [name, format] : kinds) EXPECT_EQ(parse_format(name), format) << name;
    EXPECT_EQ(parse_format("OBJ"), OutputFormat::OBJ);
    EXPECT_EQ(parse_format("Tin"), OutputFormat::TIN);
    for (const char* bad : {"", "vrml", "stl", "obj ", "ob"}) EXPECT_FALSE(parse_format(bad).has_value()) << bad;

    // The extension alone tells the kind; a name without a known one none.
    const std::pair<const char*, std::optional<OutputFormat>> names[] = {
        {"mesh.obj", OutputFormat::OBJ}, {"dir.tin/MESH.OBJ", OutputFormat::OBJ}, {"printing.wrl", OutputFormat::VRML},
        {"terrain.glb", std::nullopt},   {"mesh", std::nullopt},                  {"obj.d/mesh", std::nullopt},
        {".obj", std::nullopt},          {"dem.tif", std::nullopt}};
    for (const auto& [name, format] : names) EXPECT_EQ(format_from_extension(name), format) << name;
}

TEST(Options, BadValuesAreUsageErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"in"},
        {"-o", "out"},
        {"in", "-o", ""},
        {"in", "-o", "out", "--format", ""},
        {"in", "-o", "out", "--tolerance", "ten"},
        {"in", "-o", "out.obj", "--tolerance", "-3"},
        {"in", "-o", "out.obj", "--tolerance", "-1e-300"},
        {"in", "-o", "out", "--vertical-scale", "nan"},
        {"in", "-o", "out", "--vertical-scale", "inf"},
        {"in", "-o", "out", "--horizontal-scale", "-1e39"},
    };
    for (const auto& args : bad) {
        const ParsedCommandLine parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<int>(parsed)) << testing::PrintToString(args);
        EXPECT_EQ(std::get<int>(parsed), EXIT_USAGE) << testing::PrintToString(args);
    }
}

} // namespace
