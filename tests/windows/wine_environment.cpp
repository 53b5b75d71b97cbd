// Prepares the private Wine prefix once (a few seconds the first time) and
// keeps one wineserver for the whole program, so that each run of the host
// starts in a fraction of a second; ends it, and every Wine process with it,
// at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

class WineEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // Without the display: a wineserver that once knew none would spoil
        // the dialogs of later runs.
        const std::string prepare = "env -u DISPLAY bash " + quoted(PREPARE_PREFIX_SCRIPT) + " " + quoted(WINE_PREFIX);
        ASSERT_EQ(std::system(prepare.c_str()), 0) << "the Wine prefix could not be prepared: " << prepare;
        // A server left over from an interrupted run would refuse a second one.
        std::system(server("-k 2>/dev/null").c_str());
        ASSERT_EQ(std::system(server("-p").c_str()), 0) << "wineserver did not start";
    }
    void TearDown() override { std::system(server("-k").c_str()); }

private:
    static std::string server(const char* option) {
        return "WINEPREFIX=" + quoted(WINE_PREFIX) + " " + quoted(WINESERVER_PROGRAM) + " " + option;
    }
};

[[maybe_unused]] ::testing::Environment* const wine_environment =
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);

} // namespace
