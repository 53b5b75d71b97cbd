// The tool loads GDAL only through its module, and only for an input that
// needs it; without the module beside it, it still meshes PGM files and
// says plainly what it lacks for anything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

// The libraries whose initialisers the dynamic loader reports calling for
// a run of the built tool (LD_DEBUG=libs), and the run's exit status.
std::string loaded_libraries(const TempFolder& folder, const std::string& args, int& status) {
    // The loader appends the process id to this name, so the reports are found by prefix below.
    // They stay in the folder, and a later call with the same folder returns the earlier reports
    // too.
    const std::string report = folder.path("libraries.txt");
    status = std::system(("LD_DEBUG=libs LD_DEBUG_OUTPUT=" + report + " " OPTILAND_BINARY " " + args +
                          " >/dev/null 2>&1").c_str());
    std::string libraries;
    for (const std::string& name : folder.entries())
        if (name.rfind("libraries.txt", 0) == 0) libraries += read_file(folder.path(name));
    return libraries;
}

struct BinaryRun {
    int status;
    std::string err;
};

// `args` run by `binary`, stderr collected.
BinaryRun run_binary(const TempFolder& folder, const std::string& binary, const std::string& args) {
    const std::string err = folder.path("stderr.txt");
    // The shell parses this string, so paths with spaces or quotes would be split. Each run
    // overwrites stderr.txt, which is why it is read back at once.
    const int status = std::system((binary + " " + args + " 2>" + err).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err)};
}

TEST(GdalModule, OnlyAnInputThatNeedsGdalLoadsIt) {
    TempFolder folder;
    const std::string pgm = folder.path("small.pgm"), tif = folder.path("small.tif");
    // Both files hold the same nine samples, so only the format decides whether GDAL is needed.
    write_text_pgm(pgm, 3, 3, terrain_steps(3, 3, 5), 4000);
    std::vector<double> values;
    for (std::uint32_t v : terrain_steps(3, 3, 5)) values.push_back(v);
    ASSERT_TRUE(write_raster(tif, "GTiff", GDT_Float32, 3, 3, values, std::nullopt));
    struct Case {
        std::string args;
        bool gdal;
    };
    // The case that loads GDAL must stay last: the reports pile up in the shared folder, and a
    // case after it would find libgdal in the earlier report.
    const Case cases[] = {
        {"--version", false},
        {"--help", false},
        {pgm + " -o " + folder.path("a.ply") + " -q", false},
        {pgm + " -o " + folder.path("a.obj") + " --threads 1 -q", false},
        {tif + " -o " + folder.path("b.ply") + " -q", true},
    };
    for (const Case& c : cases) {
        int status = 0;
        const std::string libraries = loaded_libraries(folder, c.args, status);
        EXPECT_EQ(status, 0) << c.args;
        // Shows that a loader report was collected at all; without it, an empty report would pass
        // for a run that loads no GDAL.
        EXPECT_NE(libraries.find("libstdc++"), std::string::npos) << c.args << ": " << libraries;
        // The module's own name does not contain "libgdal", so this check and the next one are
        // independent.
        EXPECT_EQ(libraries.find("libgdal") != std::string::npos, c.gdal) << c.args << ": " << libraries;
        EXPECT_EQ(libraries.find("liboptiland-gdal") != std::string::npos, c.gdal) << c.args << ": " << libraries;
    }
}

TEST(GdalModule, WithoutItPgmFilesAreMeshedAndOtherInputsRefusedWithTheReason) {
    TempFolder folder;
    // The tool alone in a folder: no module beside it, none in ../lib/optiland.
    ASSERT_EQ(::mkdir(folder.path("bin").c_str(), 0755), 0);
    // The extra bin level keeps ../lib/optiland inside the temporary folder, where a module
    // installed on the machine cannot be found.
    const std::string alone = folder.path("bin/optiland");
    write_file(alone, read_file(OPTILAND_BINARY));
    // write_file creates a plain file, which could not be run without the execute bits.
    ASSERT_EQ(::chmod(alone.c_str(), 0755), 0);
    const std::string pgm = folder.path("small.pgm"), tif = folder.path("small.tif");
    write_text_pgm(pgm, 5, 4, terrain_steps(5, 4, 9), 4000);
    std::vector<double> values(20, 7.0);
    ASSERT_TRUE(write_raster(tif, "GTiff", GDT_Float32, 5, 4, values, std::nullopt));

    const BinaryRun pgm_run = run_binary(folder, alone, pgm + " -o " + folder.path("alone.glb") + " -q");
    EXPECT_EQ(pgm_run.status, 0) << pgm_run.err;
    const ToolRun with_module = run_optiland({pgm, "-o", folder.path("with.glb"), "-q"});
    ASSERT_EQ(with_module.exit_code, 0) << with_module.err;
    // The module's absence must not change the mesh: both runs have to give the same bytes.
    EXPECT_EQ(read_file(folder.path("alone.glb")), read_file(folder.path("with.glb")));

    // The text stops after the second folder's leading "bin/", so the rest of that path is left
    // open; the cases compare only how the message begins.
    const std::string missing = "the GDAL module liboptiland-gdal.so, which reads rasters other than PGM files and "
                                "makes terrain tiles, is missing: looked for " + folder.path("bin") +
                                "/liboptiland-gdal.so and " + folder.path("bin") + "/";
    struct Case {
        std::string args;
        int status;
        std::string starts;
    };
    // Four ways to need the module: a raster input, the tiles command, a forced input driver and a
    // drape. The last two use a PGM input, so the option alone causes the refusal. The exit code
    // differs with the cause: 2 for the first two, 1 for the driver option, 4 for the drape.
    const Case cases[] = {
        {tif + " -o " + folder.path("out.obj"), 2, "Error: input '" + tif + "' is not a PGM file: " + missing},
        {"tiles " + tif + " " + folder.path("pyramid"), 2, "Error: " + missing},
        {pgm + " -o " + folder.path("out.obj") + " --input-driver GTiff", 1, "Error: --input-driver: " + missing},
        {pgm + " -o " + folder.path("out.glb") + " --drape " + pgm, 4, "Error: --drape '" + pgm + "': " + missing},
    };
    for (const Case& c : cases) {
        const BinaryRun r = run_binary(folder, alone, c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        // rfind from position 0 can match only at the start, so nothing may be printed before the
        // error.
        EXPECT_EQ(r.err.rfind(c.starts, 0), 0u) << c.args << ": " << r.err;
        // One newline means that the reason is the whole output, with no second message after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Checked after the loop, so this covers each case that names one of these outputs: a refused
    // run leaves no file behind.
    EXPECT_FALSE(std::ifstream(folder.path("out.obj")).good());
    EXPECT_FALSE(std::ifstream(folder.path("out.glb")).good());
}

} // namespace
