#include "plugin/heightfield/HandOff.h"

#include "plugin/heightfield/PgmReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string handoff_text(const std::vector<float>& h, int w, int ht, double lo, double hi) {
    std::ostringstream out;
    EXPECT_TRUE(write_handoff_pgm(out, h.data(), w, ht, lo, hi));
    return out.str();
}

// The file as the export's printf patterns write it, an oracle independent
// of the fast formatter.
std::string printf_handoff(const std::vector<float>& h, int w, int ht, double lo, double hi) {
    char buf[64];
    std::string s = "P2\n";
    std::snprintf(buf, sizeof buf, "%u %u\n", static_cast<unsigned>(w), static_cast<unsigned>(ht));
    s += buf;
    std::snprintf(buf, sizeof buf, "%u\n", static_cast<unsigned>(std::ceil(hi - lo + 1000.0)));
    s += buf;
    for (float v : h) {
        std::snprintf(buf, sizeof buf, "%i ", static_cast<int>(std::ceil(static_cast<double>(v) - lo)));
        s += buf;
    }
    return s;
}

void expect_same_map(const Map& a, const Map& b) {
    ASSERT_EQ(a.bits_per_sample, b.bits_per_sample);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_EQ(a.min_height, b.min_height);
    EXPECT_EQ(a.max_height, b.max_height);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) ASSERT_EQ(a.height_at(x, y), b.height_at(x, y)) << "at " << x << ", " << y;
}

TEST(HandOff, WritesTheExportsBytes) {
    // Rows 10.0 10.5 11.0 / 12.0 12.2 13.0: 12.2 as a float lies just below
    // 12.2, still above 12, so it rounds up to 3; 11 and 12 are whole
    // numbers above the minimum and stay 1 and 2.
    const std::vector<float> h = {10.0f, 10.5f, 11.0f, 12.0f, 12.2f, 13.0f};
    EXPECT_EQ(handoff_text(h, 3, 2, 10.0, 13.0), "P2\n3 2\n1003\n0 1 1 2 3 3 ");
    // Flat: grey value 1000, every sample 0.
    EXPECT_EQ(handoff_text({7.5f, 7.5f, 7.5f, 7.5f}, 2, 2, 7.5, 7.5), "P2\n2 2\n1000\n0 0 0 0 ");
}

TEST(HandOff, LongFilesMatchThePrintfPatterns) {
    // Several refills of the writer's block, with signs and every length.
    const int w = 701, ht = 613;
    std::vector<float> h(static_cast<std::size_t>(w) * ht);
    for (std::size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<float>(static_cast<double>((i * 7919) % 2000003) * 0.37 - 50000.0);
    const double lo = -40000.0, hi = 500000.0; // some heights lie below the minimum
    EXPECT_EQ(handoff_text(h, w, ht, lo, hi), printf_handoff(h, w, ht, lo, hi));
}

struct TrickyCase {
    const char* name;
    std::vector<float> heights; // 2 x 2
    double min_elevation;
    double max_elevation;
    int bits;                      // the kind expected
    std::vector<double> expected;  // the four samples as the map holds them
};

void PrintTo(const TrickyCase& c, std::ostream* os) { *os << c.name; }

class HandOffTricky : public testing::TestWithParam<TrickyCase> {};

// The in-memory map is exactly what the reader makes of the written file.
TEST_P(HandOffTricky, InMemoryMapEqualsTheReadBackFile) {
    const TrickyCase& c = GetParam();
    const std::unique_ptr<Map> direct = map_from_heights(c.heights.data(), 2, 2, c.min_elevation, c.max_elevation);
    ASSERT_NE(direct, nullptr);

    const std::string text = handoff_text(c.heights, 2, 2, c.min_elevation, c.max_elevation);
    EXPECT_EQ(text, printf_handoff(c.heights, 2, 2, c.min_elevation, c.max_elevation));
    std::istringstream in(text);
    const std::unique_ptr<Map> read = read_pgm_map(in);
    ASSERT_NE(read, nullptr) << text;

    expect_same_map(*direct, *read);
    EXPECT_EQ(direct->bits_per_sample, c.bits);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(direct->height_at(i % 2, i / 2), c.expected[static_cast<std::size_t>(i)]);
}

INSTANTIATE_TEST_SUITE_P(
    Heights, HandOffTricky,
    testing::Values(
        TrickyCase{"negative", {-500.5f, -499.25f, -100.0f, -0.5f}, -500.5, -0.5, 16, {0, 2, 401, 500}},
        // 10.1f lies above the double 10.1: 3.8e-7 above the minimum rounds up to 1.
        TrickyCase{"fractional", {10.1f, 10.25f, 11.0f, 12.75f}, 10.1, 12.75, 16, {1, 1, 1, 3}},
        TrickyCase{"whole above the minimum", {-3.0f, -2.0f, 0.0f, 4093.0f}, -3.0, 4093.0, 16, {0, 1, 3, 4096}},
        // A height below the stated minimum gives a negative integer, kept
        // as its low 16 bits, as the reader keeps -3.
        TrickyCase{"below the minimum", {0.0f, -3.0f, 5.0f, 8.0f}, 0.0, 8.0, 16, {0, 65533, 5, 8}},
        // Grey value 65535 is the last ShortMap, 65536 the first WordMap.
        TrickyCase{"largest short range", {0.0f, 1.0f, 64000.0f, 64535.0f}, 0.0, 64535.0, 16, {0, 1, 64000, 64535}},
        TrickyCase{"smallest word range", {0.0f, 1.0f, 64000.0f, 64536.0f}, 0.0, 64536.0, 32, {0, 1, 64000, 64536}},
        TrickyCase{"huge range",
                   {-1.0e9f, -0.5f, 7.0e8f, 1.0e9f},
                   -1.0e9,
                   1.0e9,
                   32,
                   {0, 1000000000, 1700000000, 2000000000}},
        // A height above the stated maximum keeps its low 16 bits too.
        TrickyCase{"above the maximum", {0.0f, 100.0f, 70000.0f, 1.0f}, 0.0, 100.0, 16, {0, 100, 4464, 1}}));

TEST(HandOff, RejectsWhatTheReaderCouldNotReadBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Rejected {
        const char* why;
        std::vector<float> heights;
        int width, height;
        double lo, hi;
    };
    const Rejected cases[] = {
        {"no columns", {}, 0, 2, 0.0, 1.0},
        {"no rows", {}, 2, 0, 0.0, 1.0},
        {"NaN minimum", {0, 0, 0, 0}, 2, 2, std::nan(""), 1.0},
        {"infinite maximum", {0, 0, 0, 0}, 2, 2, 0.0, inf},
        {"grey value beyond int", {0, 0, 0, 0}, 2, 2, -1.0e9, 2.0e9},
        {"negative grey value", {0, 0, 0, 0}, 2, 2, 0.0, -5000.0},
        {"NaN height", {0, nan, 0, 0}, 2, 2, 0.0, 1.0},
        {"height beyond int", {0, 3.0e9f, 0, 0}, 2, 2, 0.0, 1.0},
        {"height below int", {0, 0, -3.0e9f, 0}, 2, 2, 0.0, 1.0},
    };
    for (const Rejected& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<float> storage(4, 0.0f);
        const float* heights = c.heights.empty() ? storage.data() : c.heights.data();
        EXPECT_EQ(map_from_heights(heights, c.width, c.height, c.lo, c.hi), nullptr);
        std::ostringstream out;
        EXPECT_FALSE(write_handoff_pgm(out, heights, c.width, c.height, c.lo, c.hi));
        EXPECT_EQ(out.str(), ""); // nothing half-written
    }
    EXPECT_EQ(map_from_heights(nullptr, 2, 2, 0.0, 1.0), nullptr);
}

TEST(HandOff, ReportsAFailedStream) {
    const std::vector<float> h = {0, 1, 2, 3};
    std::ostream broken(nullptr); // badbit: every write fails
    EXPECT_FALSE(write_handoff_pgm(broken, h.data(), 2, 2, 0.0, 3.0));
}

} // namespace
