// The dialog's number conversions, on tables of texts and values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "parameters/FloatText.h"

namespace {

// Runs tables of inputs through the conversions and compares the results exactly, with no
// tolerance. The parser and the formatter are checked on doubles first, then together on 32-bit
// scales, where the shown text must lead back to the same float. The whole-number conversions for
// spin edits follow: one reads finished text, the other judges text still being typed.
struct Accepted {
    const char* text;
    double value;
};

TEST(StrToFloat, AcceptsTheNumberShapes) {
    const Accepted cases[] = {
        {"0", 0.0},          {"1", 1.0},           {"-1", -1.0},          {"+2.5", 2.5},       {"  30  ", 30.0},
        {"0.1", 0.1},        {".5", 0.5},          {"5.", 5.0},           {"1e3", 1000.0},     {"1E+3", 1000.0},
        {"2.5e-3", 0.0025},  {"-.25E2", -25.0},    {"007", 7.0},          {"1e-400", 0.0},     {"1.7976931348623157e308", 1.7976931348623157e308},
        {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const Accepted& c : cases) {
        const std::optional<double> v = StrToFloat(c.text);
        // Stops the test at a rejected text, since reading an empty optional on the next line
        // would be undefined.
        ASSERT_TRUE(v.has_value()) << '"' << c.text << '"';
        EXPECT_EQ(*v, c.value) << '"' << c.text << '"';
    }
}

TEST(StrToFloat, RejectsAnythingElse) {
    // Blanks may surround a number, but tabs and newlines may not. An exponent needs digits, and
    // overflow (1e400) is refused although underflow (1e-400) is accepted as 0.
    const char* cases[] = {"",    " ",    "abc",  "1a",   "1,5",   "1.2.3", ".",     "-",      "+",    "e5",
                           "1e",  "1e+",  "1 2",  "--1",  "+-1",   "0x10",  "inf",   "nan",    "1e400", "-1e400",
                           "\t1", "1\n",  "1_0",  "١"};
    for (const char* text : cases) EXPECT_FALSE(StrToFloat(text).has_value()) << '"' << text << '"';
}

struct Shown {
    double value;
    const char* text;
};

TEST(FloatToStr, GeneralFormatWithFifteenDigits) {
    // Fifteen significant digits, trailing zeros dropped. Plain notation runs from 0.00001 to
    // 999999999999999; 1e15 and 0.0000099 switch to E. Negative zero loses its sign.
    const Shown cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {30.0, "30"},
        {-2.5, "-2.5"},
        {static_cast<double>(0.1f), "0.100000001490116"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {123456.789, "123456.789"},
        {999999999999999.0, "999999999999999"},
        {1e15, "1E15"},
        {1.5e20, "1.5E20"},
        {0.00001, "0.00001"},
        {0.0000099, "9.9E-6"},
        {1.5e-7, "1.5E-7"},
        {-1.25e-10, "-1.25E-10"},
        {9.9999999999999999e14, "1E15"}, // rounds up into the next decade
        {0.000099999999999999999, "0.0001"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
    };
    for (const Shown& c : cases) EXPECT_EQ(FloatToStr(c.value), c.text) << c.value;
}

TEST(FloatToStr, ShownScalesReadBackAsTheSameFloat) {
    // What the dialog shows for a stored 32-bit scale converts back to it.
    for (float f : {0.1f, 1.0f, 30.0f, 3.4028235e38f, 1.17549435e-38f, 1e-45f, 123.456f, -7.25f, 0.3f}) {
        // Widening a float to double is exact, and nine significant digits identify any float, so
        // the fifteen shown are enough.
        const std::optional<float> back = scale_from_text(FloatToStr(static_cast<double>(f)));
        ASSERT_TRUE(back.has_value()) << f;
        EXPECT_EQ(*back, f);
    }
}

TEST(ScaleFromText, NarrowsToAFloatAndRejectsOverflow) {
    EXPECT_EQ(scale_from_text("0.1"), 0.1f);
    // 1e-50 is a valid double but lies below the smallest float, about 1.4e-45, so it narrows to
    // zero and still counts as a number.
    EXPECT_EQ(scale_from_text("1e-50"), 0.0f);
    EXPECT_FALSE(scale_from_text("1e39").has_value()) << "infinite as a float";
    EXPECT_FALSE(scale_from_text("x").has_value());
}

TEST(SpinValueFromText, WholeNumbersElseZero) {
    // One past the largest int gives 0 rather than wrapping, so a caller cannot tell a bad text
    // from a real "0".
    const std::pair<const char*, int> cases[] = {{"500", 500},        {" -3 ", -3},  {"+7", 7},   {"0", 0},
                                                 {"2147483647", 2147483647}, {"2147483648", 0}, {"1.5", 0}, {"", 0},
                                                 {"abc", 0},          {"+-1", 0}};
    for (const auto& [text, value] : cases) EXPECT_EQ(spin_value_from_text(text), value) << '"' << text << '"';
}

// What a spin edit's field takes while it is typed into: the steps on the
// way to a whole number, nothing that reads as another number or as none.
TEST(SpinTextAcceptable, WholeNumbersAndTheirBeginnings) {
    // Stricter than spin_value_from_text: blanks and a plus sign are refused here. Refusing "" or
    // "-" would block typing -7.
    const std::pair<const char*, bool> cases[] = {
        {"", true},           {"-", true},           {"5", true},           {"-7", true},
        {"007", true},        {"2147483647", true},  {"-2147483648", true}, {"2147483648", false},
        {"-2147483649", false}, {"10x", false},      {"x", false},          {"5 ", false},
        {" 5", false},        {"+5", false},         {"1-", false},         {"--1", false},
        {"1.5", false},       {"1e3", false},        {"0x1F", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(spin_text_acceptable(text), ok) << '"' << text << '"';
}

} // namespace
