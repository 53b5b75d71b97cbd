#include "plugin/output/EmbeddedText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kBad = "\xEF\xBF\xBD"; // U+FFFD
const std::string kCut = "\xE2\x80\xA6";  // U+2026

TEST(EmbeddedText, ReplacesControlsAndEachIllFormedPart) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"WGS 84 / UTM zone 14N", "WGS 84 / UTM zone 14N"},
        // Two-, three- and four-byte characters, the highest code point and
        // U+FFFD itself are well formed.
        {"S\xC3\xBC" "d \xE6\x9D\xB1 \xF0\x9F\x97\xBA \xF4\x8F\xBF\xBF " + kBad,
         "S\xC3\xBC" "d \xE6\x9D\xB1 \xF0\x9F\x97\xBA \xF4\x8F\xBF\xBF " + kBad},
        {"", ""},
        // Line breaks and white-space controls: one line.
        {"N\nv 1 2 3\r\nf 1 2 3", "N v 1 2 3  f 1 2 3"},
        {"a\tb\vc\fd", "a b c d"},
        {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel  ls  ps "},
        // Other controls, C0, DEL and C1.
        {std::string("nul\0 esc\x1B[31m del\x7F csi\xC2\x9B", 24),
         "nul" + kBad + " esc" + kBad + "[31m del" + kBad + " csi" + kBad},
        // Ill-formed: one U+FFFD for each maximal part.
        {"\xFF\xFE", kBad + kBad},                        // bytes that never begin a sequence
        {"\x80 \xBF", kBad + " " + kBad},                 // stray continuations
        {"\xC3\x28", kBad + "("},                         // a lead whose continuation is missing
        {"\xC0\xAF \xC1\xBF", kBad + kBad + " " + kBad + kBad}, // overlong two-byte forms
        {"\xE0\x80\xAF", kBad + kBad + kBad},             // an overlong three-byte form
        {"\xED\xA0\x80", kBad + kBad + kBad},             // a surrogate
        {"\xF0\x8F\xBF\xBF", kBad + kBad + kBad + kBad},  // an overlong four-byte form
        {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // past U+10FFFF
        {"\xF5\x80", kBad + kBad},
        {"x\xE2\x82", "x" + kBad},                        // a sequence cut short by the end
        {"\xF0\x9F\x97 y", kBad + " y"},                  // and by a byte that cannot continue it
        {"\xE2\x82\xE2\x82\xAC", kBad + "\xE2\x82\xAC"},  // a cut sequence, then a whole one
    };
    for (const Case& c : cases) EXPECT_EQ(embedded_text(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(EmbeddedText, LongTextIsCutAtACharactersEnd) {
    // Exactly the limit fits as it is; one byte more is cut, the ellipsis
    // within the limit.
    EXPECT_EQ(embedded_text(std::string(kEmbeddedTextLimit, 'x')), std::string(kEmbeddedTextLimit, 'x'));
    EXPECT_EQ(embedded_text(std::string(kEmbeddedTextLimit + 1, 'x')), std::string(kEmbeddedTextLimit - 3, 'x') + kCut);
    EXPECT_EQ(embedded_text(std::string(5000, 'x')), std::string(kEmbeddedTextLimit - 3, 'x') + kCut);
    // Two-byte characters: the cut falls between two of them, not inside one.
    std::string accents;
    for (int i = 0; i < 20; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(embedded_text(accents, 10), "\xC3\xA9\xC3\xA9\xC3\xA9" + kCut);
    EXPECT_EQ(embedded_text(accents, 11), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + kCut);
    // The limit counts what the text becomes: replacements take three bytes.
    EXPECT_EQ(embedded_text("\xFF\xFF\xFF", 9), kBad + kBad + kBad);
    EXPECT_EQ(embedded_text("\xFF\xFF\xFF\xFF", 9), kBad + kBad + kCut);
    EXPECT_EQ(embedded_text("ab\xE6\x9D\xB1", 5), "ab\xE6\x9D\xB1");
    EXPECT_EQ(embedded_text("ab\xE6\x9D\xB1z", 5), "ab" + kCut);
}

} // namespace
