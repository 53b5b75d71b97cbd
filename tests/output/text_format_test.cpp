#include "plugin/output/TextFormat.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string real_text(double v) {
    char buffer[FORMAT_BUFFER_SIZE];
    return std::string(buffer, format_real(buffer, v));
}

std::string int_text(long long v) {
    char buffer[FORMAT_BUFFER_SIZE];
    return std::string(buffer, format_int(buffer, v));
}

// What a default-formatted output stream writes; one stream, reset per value,
// so a few million comparisons stay cheap.
class StreamReference {
public:
    std::string operator()(double v) {
        os_.str("");
        os_ << v;
        return os_.str();
    }

private:
    std::ostringstream os_;
};

TEST(FormatReal, KnownTexts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {255.0, "255"},
        {-128.0, "-128"},
        {3000.0, "3000"},
        {999999.0, "999999"},
        {999999.4999, "999999"},
        {999999.5, "1e+06"},
        {1e6, "1e+06"},
        {1.5e6, "1.5e+06"},
        {-1.5e6, "-1.5e+06"},
        {123456789.0, "1.23457e+08"},
        {0.0001, "0.0001"},
        {1e-5, "1e-05"},
        {2.5e-5, "2.5e-05"},
        {9.9999995e-5, "0.0001"},
        {9.999995e-5, "0.0001"},
        {0.000099999995, "0.0001"},
        {9.99999e-5, "9.99999e-05"},
        {0.5019607843, "0.501961"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.333333"},
        {2.0 / 3.0, "0.666667"},
        {1e100, "1e+100"},
        {1e-300, "1e-300"},
        {std::numeric_limits<double>::max(), "1.79769e+308"},
        {-std::numeric_limits<double>::max(), "-1.79769e+308"},
        {std::numeric_limits<double>::min(), "2.22507e-308"},
        {std::numeric_limits<double>::denorm_min(), "4.94066e-324"},
        {inf, "inf"},
        {-inf, "-inf"},
        {nan, "nan"},
        {-nan, "-nan"},
    };
    StreamReference stream;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(real_text(c.value), c.text);
        EXPECT_EQ(stream(c.value), c.text) << "the stream itself disagrees";
    }
}

TEST(FormatReal, MatchesTheStreamAtBoundaries) {
    std::vector<double> values;
    for (int e = -300; e <= 300; ++e) {
        const double p = std::pow(10.0, e);
        for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL), 9.999995 * p, 9.9999949 * p,
                         9.9999951 * p, 5.0000005 * p, 1.0000005 * p, 1.0000015 * p})
            values.push_back(v);
    }
    // Whole numbers and halves around the switch to exponent form.
    for (double v = 999000.0; v < 1001000.0; v += 0.5)
        values.push_back(v);
    for (double v : {1e-4, 1e-5, 0.0001, 0.00001, 9.9999995e-5, 999999.5, 999999.4999, 1e6, 1.5e6})
        values.push_back(v);
    StreamReference stream;
    for (double v : values) {
        ASSERT_EQ(real_text(v), stream(v)) << "value " << std::hexfloat << v;
        ASSERT_EQ(real_text(-v), stream(-v)) << "value " << std::hexfloat << -v;
    }
}

TEST(FormatReal, WholeNumbersMatchTheStream) {
    // Whole numbers below one million take a shortcut through the integer
    // formatter; every one of them, and the edges of the shortcut, must still
    // come out as the stream writes them.
    StreamReference stream;
    for (int i = -1000002; i <= 1000002; ++i) {
        const double v = i;
        ASSERT_EQ(real_text(v), stream(v)) << "value " << v;
    }
    for (double v : {-0.0, 0.5, -0.5, 999999.5, -999999.5, std::nextafter(1e6, 0.0), std::nextafter(-1e6, 0.0),
                     std::nextafter(0.0, 1.0), std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), 2147483648.0,
                     -2147483649.0, 1e15, 4294967296.5})
        ASSERT_EQ(real_text(v), stream(v)) << "value " << std::hexfloat << v;
}

TEST(FormatReal, MatchesTheStreamOnRandomValues) {
    std::mt19937_64 rng(20240611);
    StreamReference stream;
    auto check = [&](double v) { ASSERT_EQ(real_text(v), stream(v)) << "value " << std::hexfloat << v; };

    constexpr int per_kind = 750000;
    // Any bit pattern: every exponent, denormals, infinities and NaNs.
    for (int n = 0; n < per_kind; ++n)
        ASSERT_NO_FATAL_FAILURE(check(std::bit_cast<double>(rng())));
    // Whole numbers of every size up to 2^53.
    for (int n = 0; n < per_kind; ++n) {
        const int bits = static_cast<int>(rng() % 54);
        const auto magnitude = static_cast<std::int64_t>(rng() >> (64 - std::max(bits, 1)));
        ASSERT_NO_FATAL_FAILURE(check(static_cast<double>(rng() % 2 ? magnitude : -magnitude)));
    }
    // Colour components.
    for (int n = 0; n < per_kind; ++n)
        ASSERT_NO_FATAL_FAILURE(check(static_cast<double>(rng() % 256) / 255.0));
    // Heights and coordinates times scales.
    std::uniform_real_distribution<double> scale(0.001, 100.0);
    for (int n = 0; n < per_kind; ++n) {
        const double height = static_cast<double>(rng() % 65536);
        ASSERT_NO_FATAL_FAILURE(check(height * scale(rng)));
        ASSERT_NO_FATAL_FAILURE(check(height * (1.0 / 3.0) - 1000.0));
    }
}

TEST(FormatInt, Decimal) {
    const struct {
        long long value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {1000000, "1000000"},
        {2147483647, "2147483647"},
        {-2147483648LL, "-2147483648"},
        {std::numeric_limits<long long>::max(), "9223372036854775807"},
        {std::numeric_limits<long long>::min(), "-9223372036854775808"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int_text(c.value), c.text);
}

TEST(TextOut, WritesTextNumbersAndLineEnds) {
    std::ostringstream os;
    {
        TextOut out(os);
        out.text("v ");
        out.real(0.5019607843);
        out.text(' ');
        out.integer(-42);
        out.text(' ');
        out.real(1.5e6);
        out.line_end();
        out.text("end");
        out.line_end();
        EXPECT_EQ(os.str(), "") << "nothing reaches the stream before a flush";
        out.flush();
        EXPECT_EQ(os.str(), "v 0.501961 -42 1.5e+06\r\nend\r\n");
        out.text("tail");
        EXPECT_TRUE(out.ok());
    }
    EXPECT_EQ(os.str(), "v 0.501961 -42 1.5e+06\r\nend\r\ntail") << "the destructor hands over the rest";
}

TEST(TextOut, IgnoresTheStreamLocale) {
    // A stream imbued with digit grouping and a comma would write 1,234.5 or
    // 1.234,5; the files always use the plain form.
    struct Grouping : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    std::ostringstream os;
    os.imbue(std::locale(os.getloc(), new Grouping));
    {
        TextOut out(os);
        out.real(1234.5);
        out.text(' ');
        out.integer(1234567);
    }
    EXPECT_EQ(os.str(), "1234.5 1234567");
}

TEST(TextOut, SpillsInOrderWhenTheBufferFills) {
    // A tiny buffer exercises every spill path: numbers near the end of the
    // buffer, text that straddles it, and text longer than the whole buffer.
    std::ostringstream os;
    std::string expected;
    StreamReference stream;
    {
        TextOut out(os, 64);
        std::mt19937 rng(7);
        for (int n = 0; n < 20000; ++n) {
            switch (rng() % 5) {
            case 0: {
                const double v = static_cast<double>(rng()) / 97.0;
                out.real(v);
                expected += stream(v);
                break;
            }
            case 1: {
                const long long v = static_cast<long long>(rng()) - (1LL << 31);
                out.integer(v);
                expected += std::to_string(v);
                break;
            }
            case 2: {
                const std::string s(rng() % 150, static_cast<char>('a' + rng() % 26));
                out.text(s);
                expected += s;
                break;
            }
            case 3:
                out.text(' ');
                expected += ' ';
                break;
            default:
                out.line_end();
                expected += "\r\n";
                break;
            }
        }
        EXPECT_TRUE(out.ok());
    }
    EXPECT_EQ(os.str(), expected);
}

TEST(TextOut, KeepsFinishedLinesWhenTheWriterThrows) {
    std::ostringstream os;
    try {
        TextOut out(os);
        for (int i = 1; i <= 3; ++i) {
            out.text("line ");
            out.integer(i);
            out.line_end();
        }
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(os.str(), "line 1\r\nline 2\r\nline 3\r\n");
}

// Accepts nothing: every write and every flush fails.
struct FailingBuffer : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
    int sync() override { return -1; }
};

TEST(TextOut, ReportsAFailingStream) {
    FailingBuffer failing;
    std::ostream os(&failing);
    TextOut out(os);
    out.text("x");
    EXPECT_TRUE(out.ok()) << "nothing was written to the stream yet";
    out.flush();
    EXPECT_FALSE(out.ok());
    out.text("more");
    out.flush();
    EXPECT_FALSE(out.ok()) << "a failure is not forgotten";

    // A failure while spilling a full buffer, before any flush.
    FailingBuffer failing2;
    std::ostream os2(&failing2);
    TextOut small(os2, 64);
    for (int i = 0; i < 100; ++i)
        small.real(1.0 / 3.0);
    EXPECT_FALSE(small.ok());
}

TEST(TextOut, ReportsAFullDevice) {
    std::ofstream file("/dev/full", std::ios::binary);
    if (!file.is_open())
        GTEST_SKIP() << "no /dev/full here";
    TextOut out(file);
    out.text("line");
    out.line_end();
    out.flush();
    EXPECT_FALSE(out.ok());
}

TEST(TextOut, ReportsAStreamThatNeverOpened) {
    std::ofstream file("/nonexistent-folder/out.txt");
    ASSERT_FALSE(file.is_open());
    TextOut out(file);
    out.text("line");
    out.line_end();
    out.flush();
    EXPECT_FALSE(out.ok());
}

TEST(TextOut, DestructorSwallowsStreamExceptions) {
    FailingBuffer failing;
    std::ostream os(&failing);
    os.exceptions(std::ios::badbit);
    {
        TextOut out(os);
        out.text("lost");
        EXPECT_THROW(out.flush(), std::ios_base::failure);
        EXPECT_FALSE(out.ok());
        out.text("lost too");
    } // the destructor's flush throws inside; escaping would terminate the test program
}

} // namespace
