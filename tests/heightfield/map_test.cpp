#include "plugin/heightfield/Map.h"

#include "heightfield/test_streams.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Layout, zero fill and the height range

TEST(Map, TextSamplesFillTheGridRowByRow) {
    ByteMap map(3, 2);
    std::istringstream in("1 2 3 4 5 6");
    map.load_text_samples(in);
    map.compute_range();
    EXPECT_EQ(map.height_at(2, 0), 3.0);
    EXPECT_EQ(map.height_at(0, 1), 4.0);
    EXPECT_EQ(map.min_height, 1.0);
    EXPECT_EQ(map.max_height, 6.0);
    // The block a scan reads directly: (x, y) at y * width + x.
    const auto* block = static_cast<const std::uint8_t*>(map.sample_block());
    EXPECT_EQ(block[1 * 3 + 2], 6);
}

template <class Kind, class Sample>
void expect_fresh_kind(int bits) {
    Kind map(5, 3);
    EXPECT_EQ(map.bits_per_sample, bits);
    EXPECT_EQ(map.width, 5);
    EXPECT_EQ(map.height, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            ASSERT_EQ(map.height_at(x, y), 0.0) << bits << "-bit map at " << x << "," << y;
    EXPECT_EQ(map.sample_block(), static_cast<const void*>(&map.cell(0, 0)));

    // The largest sample of the kind reads back unsigned, through the block
    // at y * width + x.
    map.cell(4, 2) = static_cast<Sample>(~Sample(0));
    map.cell(1, 2) = 7;
    const auto* block = static_cast<const Sample*>(map.sample_block());
    EXPECT_EQ(block[2 * 5 + 4], static_cast<Sample>(~Sample(0)));
    EXPECT_EQ(block[2 * 5 + 1], 7);
    EXPECT_EQ(map.height_at(4, 2), std::pow(2.0, bits) - 1);
}

TEST(Map, FreshMapsReadZeroAndExposeTheirBlock) {
    expect_fresh_kind<ByteMap, std::uint8_t>(8);
    expect_fresh_kind<ShortMap, std::uint16_t>(16);
    expect_fresh_kind<WordMap, std::uint32_t>(32);
}

TEST(Map, RangeOfEmptyMapsKeepsTheStartValues) {
    for (auto [w, h] : {std::pair{0, 0}, {0, 4}, {4, 0}}) {
        ShortMap map(w, h);
        map.compute_range();
        EXPECT_EQ(map.min_height, 2147483647.0) << w << "x" << h;
        EXPECT_EQ(map.max_height, -2147483647.0) << w << "x" << h;
    }
}

TEST(Map, RangeFindsExtremesAnywhereInTheGrid) {
    ShortMap map(3, 2);
    std::istringstream in("9 2 9 9 9 60000");
    map.load_text_samples(in);
    map.compute_range();
    EXPECT_EQ(map.min_height, 2.0);
    EXPECT_EQ(map.max_height, 60000.0);

    // Samples above 2147483647 never go below the start value of the minimum.
    WordMap high(2, 1);
    high.cell(0, 0) = 3000000000u;
    high.cell(1, 0) = 4294967295u;
    high.compute_range();
    EXPECT_EQ(high.min_height, 2147483647.0);
    EXPECT_EQ(high.max_height, 4294967295.0);
}

// A map without a block: its range comes from height_at alone.
class SlopeMap : public Map {
public:
    SlopeMap() : Map(4, 3, 32) {}
    double height_at(int x, int y) const override { return 10.0 * x - 100.0 * y; }
    void load_raw_samples(std::istream&) override {}
    void load_text_samples(std::istream&) override {}
};

TEST(Map, RangeOfAMapWithoutABlockUsesHeightAt) {
    SlopeMap map;
    EXPECT_EQ(map.sample_block(), nullptr);
    map.compute_range();
    EXPECT_EQ(map.min_height, -200.0);
    EXPECT_EQ(map.max_height, 30.0);
}

TEST(Map, MakeRejectsWhatItCannotBuild) {
    EXPECT_NE(dynamic_cast<ByteMap*>(Map::make(8, 2, 2).get()), nullptr);
    EXPECT_NE(dynamic_cast<ShortMap*>(Map::make(16, 2, 2).get()), nullptr);
    EXPECT_NE(dynamic_cast<WordMap*>(Map::make(32, 2, 2).get()), nullptr);
    EXPECT_NE(Map::make(8, 0, 0), nullptr);
    EXPECT_EQ(Map::make(8, -1, 2), nullptr);
    EXPECT_EQ(Map::make(16, 2, -1), nullptr);
    EXPECT_EQ(Map::make(12, 2, 2), nullptr);
    // 2^64 bytes and more: the byte count itself does not fit a size_t.
    EXPECT_EQ(Map::make(32, INT_MAX, INT_MAX), nullptr);
}

TEST(Map, MakeReportsAFailedAllocation) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer aborts on an allocation it cannot serve instead of throwing";
#else
    // About 4.6e18 bytes: a valid size that no allocator can serve.
    EXPECT_EQ(Map::make(8, INT_MAX, INT_MAX), nullptr);
#endif
}

// ---------------------------------------------------------------------------
// Raw samples

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

TEST(Map, RawSamplesAreLeastSignificantByteFirst) {
    ShortMap one(1, 1);
    std::istringstream in16(bytes({0x34, 0x12}));
    one.load_raw_samples(in16);
    EXPECT_EQ(one.height_at(0, 0), 4660.0);

    WordMap words(2, 1);
    std::istringstream in32(bytes({0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 'r', 'e', 's', 't'}));
    words.load_raw_samples(in32);
    EXPECT_EQ(words.cell(0, 0), 0x04030201u);
    EXPECT_EQ(words.cell(1, 0), 4294967295u);
    EXPECT_TRUE(in32.good());
    std::string rest;
    in32 >> rest;
    EXPECT_EQ(rest, "rest") << "the reader must stop right after the block";
}

TEST(Map, FloatMapsKeepHeightsAsTheyAreAndLeaveNaNOutOfTheRange) {
    std::unique_ptr<Map> made = Map::make_float(3, 2);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->float_samples);
    EXPECT_EQ(made->bits_per_sample, 32);
    EXPECT_TRUE(FloatMap(3, 2, for_overwrite).float_samples);

    FloatMap raw(2, 1); // 1.5f and -2.25f, least significant byte first
    std::istringstream in(bytes({0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x10, 0xC0}));
    raw.load_raw_samples(in);
    EXPECT_EQ(raw.height_at(0, 0), 1.5);
    EXPECT_EQ(raw.height_at(1, 0), -2.25);

    FloatMap text(3, 2);
    std::istringstream numbers("12.07 -1405 nan 7 1e300 -0.1");
    text.load_text_samples(numbers);
    EXPECT_EQ(text.cell(0, 0), 12.07f);
    EXPECT_EQ(text.cell(1, 0), -1405.0f);
    EXPECT_EQ(text.cell(2, 0), 0.0f) << "nan is no number: the reading stops";
    EXPECT_EQ(text.cell(0, 1), 0.0f);

    FloatMap big(2, 1);
    std::istringstream huge("1e300 -1e300");
    big.load_text_samples(huge);
    EXPECT_EQ(big.cell(0, 0), std::numeric_limits<float>::infinity());
    EXPECT_EQ(big.cell(1, 0), -std::numeric_limits<float>::infinity());

    FloatMap holes(3, 1);
    holes.cell(0, 0) = std::numeric_limits<float>::quiet_NaN();
    holes.cell(1, 0) = -3.5f;
    holes.cell(2, 0) = 8.25f;
    holes.compute_range();
    EXPECT_EQ(holes.min_height, -3.5);
    EXPECT_EQ(holes.max_height, 8.25);
    holes.cell(1, 0) = holes.cell(2, 0) = std::numeric_limits<float>::quiet_NaN();
    holes.compute_range();
    EXPECT_EQ(holes.min_height, 2147483647.0);
    EXPECT_EQ(holes.max_height, -2147483647.0);

    // A large map is ranged in pieces on the threads: the extremes in late
    // pieces, whole pieces of holes, and of equal zeros the first one seen.
    FloatMap large(2048, 2600);
    for (int y = 0; y < large.height; ++y)
        for (int x = 0; x < large.width; ++x)
            large.cell(x, y) = y < 1100 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>((x * y) % 7 + 1);
    large.cell(5, 2200) = 0.0f; // a later piece
    large.cell(3, 1400) = -0.0f; // seen first of the zeros that are lowest
    large.cell(100, 2599) = 9.5f;
    large.compute_range();
    EXPECT_EQ(large.min_height, 0.0);
    EXPECT_TRUE(std::signbit(large.min_height));
    EXPECT_EQ(large.max_height, 9.5);
}

TEST(Map, RawInputThatEndsEarlyStopsThereAndLeavesTheRestZero) {
    // Delivered two bytes at a time, so the block takes several reads.
    TrickleBuf buf(bytes({0x01, 0x02, 0x03, 0x04, 0x05}), 2);
    std::istream in(&buf);
    ShortMap map(4, 1);
    map.load_raw_samples(in);
    EXPECT_EQ(map.cell(0, 0), 0x0201);
    EXPECT_EQ(map.cell(1, 0), 0x0403);
    EXPECT_EQ(map.cell(2, 0), 0x0005); // the low byte arrived, the high one did not
    EXPECT_EQ(map.cell(3, 0), 0);
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(buf.consumed(), 5u);
}

// ---------------------------------------------------------------------------
// Text samples: truncation

struct Truncation {
    const char* text;
    unsigned byte_value;
    unsigned short_value;
    std::uint32_t word_value;
};

template <class Kind>
double load_one(const char* text) {
    Kind map(1, 1);
    std::istringstream in(text);
    map.load_text_samples(in);
    return map.height_at(0, 0);
}

TEST(MapText, TruncatesTowardZeroAndKeepsTheLowBits) {
    const Truncation cases[] = {
        {"12.9", 12, 12, 12},
        {"-3.7", 253, 65533, 4294967293u},
        {"-1", 255, 65535, 4294967295u},
        {"300", 44, 300, 300},
        {"+7", 7, 7, 7},
        {"1e3", 232, 1000, 1000},
        {".5", 0, 0, 0},
        {"5.", 5, 5, 5},
        {"-0.5", 0, 0, 0},
        {"65536", 0, 0, 65536},
        {"3000000000", 0, 24064, 3000000000u},
        {"4294967295", 255, 65535, 4294967295u},
        {"4294967296", 0, 0, 0},
        {"-4294967297", 255, 65535, 4294967295u},
        {"-2147483648.9", 0, 0, 2147483648u},
        // Beyond 2^63 the low bits of the exact integer.
        {"1e20", 0, 0, 1661992960u},
        {"1.7976931348623157e308", 0, 0, 0},
        // Read as a double first: 2^53 + 1 becomes 2^53.
        {"9007199254740993", 0, 0, 0},
        {"123456789012345678", 80, 62288, 2788225872u},
        {"  \n\t42", 42, 42, 42},
    };
    for (const Truncation& c : cases) {
        EXPECT_EQ(load_one<ByteMap>(c.text), c.byte_value) << '"' << c.text << '"';
        EXPECT_EQ(load_one<ShortMap>(c.text), c.short_value) << '"' << c.text << '"';
        EXPECT_EQ(load_one<WordMap>(c.text), c.word_value) << '"' << c.text << '"';
    }
}

// ---------------------------------------------------------------------------
// Text samples: the same outcome as a loop of `in >> double`

// Truncation written independently of the engine's: fmod on the truncated
// value, then into [0, 2^32).
std::uint32_t reference_low_bits(double v) {
    if (!std::isfinite(v)) return 0;
    double r = std::fmod(std::trunc(v), 4294967296.0);
    if (r < 0) r += 4294967296.0;
    return static_cast<std::uint32_t>(r);
}

void reference_load(std::istream& in, std::vector<std::uint32_t>& samples) {
    for (std::uint32_t& s : samples) {
        double v = 0.0;
        in >> v; // the state is not examined, as the loader does not
        s = reference_low_bits(v);
    }
}

void engine_load(std::istream& in, std::vector<std::uint32_t>& samples) {
    WordMap map(static_cast<int>(samples.size()), 1);
    map.load_text_samples(in);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = map.cell(static_cast<int>(i), 0);
}

struct Outcome {
    std::vector<std::uint32_t> samples;
    std::ios_base::iostate state = std::ios_base::goodbit;
    std::size_t consumed = 0;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "samples {";
    for (std::uint32_t s : o.samples)
        os << ' ' << s;
    os << " } eof " << ((o.state & std::ios_base::eofbit) != 0) << " fail "
       << ((o.state & std::ios_base::failbit) != 0) << " bad " << ((o.state & std::ios_base::badbit) != 0)
       << " consumed " << o.consumed;
    return os;
}

// How the text reaches the loader: whole, from a file, or through a buffer
// that hands out a few characters at a time, so that numbers straddle the
// loader's blocks (the bulk parser needs more than 16 characters in a block).
struct Source {
    const char* name;
    enum { string_stream, file, trickle, unbuffered } kind;
    std::size_t chunk = 0;
    bool seekable = false;
};

const Source ALL_SOURCES[] = {
    {"istringstream", Source::string_stream},
    {"ifstream", Source::file},
    {"1-char get area", Source::trickle, 1},
    {"3-char get area, seekable", Source::trickle, 3, true},
    {"7-char get area", Source::trickle, 7},
    {"29-char get area", Source::trickle, 29},
    {"40-char get area, seekable", Source::trickle, 40, true},
    {"no get area", Source::unbuffered},
};
const Source& STRING_STREAM = ALL_SOURCES[0];

// One file per test, so that tests running side by side do not share it.
std::string scratch_file() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return (std::filesystem::temp_directory_path() / (std::string("map_test_") + test->name() + ".txt")).string();
}

template <class Load>
Outcome run(const Source& source, const std::string& text, std::size_t count, Load load) {
    Outcome o;
    o.samples.assign(count, 0xDEADBEEF);
    auto finish = [&](std::istream& in) {
        o.state = in.rdstate();
        in.clear();
        o.consumed = static_cast<std::size_t>(in.tellg());
    };
    switch (source.kind) {
    case Source::string_stream: {
        std::istringstream in(text);
        load(in, o.samples);
        finish(in);
        break;
    }
    case Source::file: {
        std::ofstream(scratch_file(), std::ios::binary) << text;
        {
            std::ifstream in(scratch_file(), std::ios::binary);
            load(in, o.samples);
            finish(in);
        }
        std::filesystem::remove(scratch_file());
        break;
    }
    case Source::trickle: {
        TrickleBuf buf(text, source.chunk, source.seekable);
        std::istream in(&buf);
        load(in, o.samples);
        o.state = in.rdstate();
        o.consumed = buf.consumed();
        break;
    }
    case Source::unbuffered: {
        UnbufferedBuf buf(text);
        std::istream in(&buf);
        load(in, o.samples);
        o.state = in.rdstate();
        o.consumed = buf.consumed();
        break;
    }
    }
    return o;
}

void expect_same_as_extraction(const std::string& text, std::size_t count) {
    const Outcome expected = run(STRING_STREAM, text, count, reference_load);
    for (const Source& source : ALL_SOURCES) {
        const Outcome got = run(source, text, count, engine_load);
        ASSERT_EQ(got, expected) << "text \"" << text << "\", " << count << " samples, " << source.name;
    }
}

TEST(MapText, MatchesExtractionOnTrickyTokens) {
    // Malformed, partial, out-of-range and borderline numbers.
    const char* tokens[] = {
        "abc", "1e", "1e+", "1e-", "1E5", "1e+5", "1e-5", "--5", "+-5", "-+5", "++5", "0x10", "0X1p3", "inf",
        "-inf", "nan", "infinity", "1e400", "-1e400", "1e-400", "-1e-400", "1e99999999999999999999", "1e-99999999999999999999",
        "1.7976931348623157e308", "1.7976931348623159e308", "2e-324", "4.9e-324", "-", "+", ".", "-.", "+.", ".5", "-.5",
        "5.", "5.e2", ".e2", "e5", "1.2.3", "1e5e3", "1e5.3", "1e5+3", "3-4", "1,5", "00012", "000", "-0", "+0.0e0",
        "4294967296", "4294967295.99", "9007199254740993", "12abc", "7\x01", "\xB5", "0.000000000000000000001e21",
        "123456789012345678901234567890", "1e", "1.5E-3x", "1:2", "9/8", "12345:", "0/", "7\x7f",
    };
    for (const char* token : tokens) {
        const std::string t = token;
        expect_same_as_extraction("7 " + t + " 8 9", 4);  // mid-stream
        expect_same_as_extraction(t, 2);                 // last in the input, one sample missing
        expect_same_as_extraction("\t" + t + "\n", 1);   // white space around
        expect_same_as_extraction(t + t + " " + t, 3);   // runs back to back
        expect_same_as_extraction(" 1 " + t, 2);         // ends the input exactly
        // Far from the end of the input, where the loader parses in bulk.
        const std::string run = "1 -22 +333 4444 55555 666666 7777777 88888888 ";
        expect_same_as_extraction(run + t + " " + run + t + t + " " + run, 30);
    }
}

TEST(MapText, MatchesExtractionAtTheEndsOfTheInput) {
    expect_same_as_extraction("", 3);
    expect_same_as_extraction(" \n\t\v\f\r ", 2);
    expect_same_as_extraction("1 2 3", 3);    // the last number meets the end: eofbit only
    expect_same_as_extraction("1 2 3 ", 3);   // stops before the blank: good
    expect_same_as_extraction("1 2 3 4", 3);  // leaves " 4" in the stream
    expect_same_as_extraction("1 2", 5);      // missing samples
    expect_same_as_extraction("1 2 ", 5);
}

TEST(MapText, MatchesExtractionOnRandomText) {
    const char* pieces[] = {"0", "1", "7", "42", "5000", "00", "-", "+", ".", "e", "E", " ", "  ", "\n", "\t",
                            "\r\n", "x", ":", "/", "9999999999", "1e400", "1e-400", "-1", "4294967296", "123456789012345678", "\v"};
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 14);
    std::uniform_int_distribution<std::size_t> samples(1, 8);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int n = length(rng); n > 0; --n)
            text += pieces[piece(rng)];
        expect_same_as_extraction(text, samples(rng));
    }
}

TEST(MapText, MatchesExtractionOnRandomNumbers) {
    // Numbers as programs print them: integers of every length with and
    // without a sign, fixed and exponent notation, magnitudes from below the
    // smallest double to beyond the largest (printed as "INF").
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> wide_decade(-340, 340);
    std::uniform_int_distribution<int> decade(-3, 20);
    std::uniform_int_distribution<int> shift(0, 63);
    std::uniform_int_distribution<int> format(0, 4);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const std::size_t count = 16;
        for (std::size_t i = 0; i < count; ++i) {
            char buf[400];
            const double v = mantissa(rng) * std::pow(10.0, decade(rng));
            const auto integer = static_cast<long long>(rng() >> shift(rng)) * (rng() % 2 == 0 ? 1 : -1);
            switch (format(rng)) {
            case 0: std::snprintf(buf, sizeof buf, "%.17g", v); break;
            case 1: std::snprintf(buf, sizeof buf, "%.3f", v); break;
            case 2: std::snprintf(buf, sizeof buf, "%E", mantissa(rng) * std::pow(10.0, wide_decade(rng))); break;
            case 3: std::snprintf(buf, sizeof buf, rng() % 4 == 0 ? "%+lld" : "%lld", integer); break;
            default: std::snprintf(buf, sizeof buf, "+%.25e", v); break;
            }
            text += buf;
            text += (i % 5 == 4) ? "\n" : " ";
        }
        expect_same_as_extraction(text, count);
    }
}

TEST(MapText, NumbersAcrossBlockBoundaries) {
    // Far more text than one block, with numbers of every shape, and a single
    // number longer than a block.
    std::string text;
    const char* numbers[] = {"12345.678e-2", "-7", "65535", "3.25", "1e5", "+0042", "8"};
    std::size_t count = 0;
    while (text.size() < 300000) {
        text += numbers[count % std::size(numbers)];
        text += ' ';
        ++count;
    }
    text += std::string(100000, '0') + "17.5000" + std::string(100000, '0') + "1e0 99";
    count += 2;
    const Outcome expected = run(STRING_STREAM, text, count, reference_load);
    ASSERT_EQ(expected.samples[count - 2], 17u);
    for (const Source& source : ALL_SOURCES) {
        const Outcome got = run(source, text, count, engine_load);
        EXPECT_EQ(got.state, expected.state) << source.name;
        EXPECT_EQ(got.consumed, expected.consumed) << source.name;
        EXPECT_EQ(got.samples, expected.samples) << source.name;
    }
}

TEST(MapText, StreamsThatAreNotPlainFollowTheirSettings) {
    // Without skipws the blank stops the second number at once.
    std::istringstream in("1 2 3");
    in >> std::noskipws;
    ByteMap map(3, 1);
    map.load_text_samples(in);
    EXPECT_EQ(map.cell(0, 0), 1);
    EXPECT_EQ(map.cell(1, 0), 0);
    EXPECT_TRUE(in.fail());

    // A locale whose decimal point is ',' reads "2,9" as 2.9.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    std::istringstream comma("1,5 2,9");
    comma.imbue(std::locale(std::locale::classic(), new Comma));
    ByteMap decimals(2, 1);
    decimals.load_text_samples(comma);
    EXPECT_EQ(decimals.cell(0, 0), 1);
    EXPECT_EQ(decimals.cell(1, 0), 2);

    // A stream already failed extracts nothing.
    std::istringstream failed("1 2 3");
    failed.setstate(std::ios_base::failbit);
    ByteMap untouched(3, 1);
    untouched.load_text_samples(failed);
    EXPECT_EQ(untouched.cell(0, 0), 0);
    failed.clear();
    EXPECT_EQ(failed.tellg(), 0);
}

} // namespace
