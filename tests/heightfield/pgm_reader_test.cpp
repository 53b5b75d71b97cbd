/*
 * Exercises read_pgm_map and read_pgm_map_checked by feeding them small byte strings, a temporary
 * file and large generated bodies, then comparing the map, the outcome and the place where the
 * stream stops. The tests in the unnamed namespace use the readers' default rules; those in
 * namespace netpbm go through a helper that passes PgmRules::NETPBM, under which some inputs
 * change sides: comments become legal, and raw 2-byte samples are read high byte first. TrickleBuf
 * stands in for a pipe, or for a file when its third argument is true, because readers judge a
 * body by its length only where they can seek. Larger sets of inputs are tables: a case struct, a
 * PrintTo for it, a fixture, one TEST_P and its instantiation.
 */
#include "plugin/heightfield/PgmReader.h"

#include "heightfield/test_streams.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The string stream can seek, so inputs given through this helper meet the check of body length
// against header size. The stream is gone on return; a test that needs its position afterwards
// must build its own.
std::unique_ptr<Map> read_text(const std::string& text) {
    std::istringstream in(text);
    return read_pgm_map(in);
}

// Copies straight from the stream buffer, so white space that a formatted read would skip is kept.
// With nothing left, the insertion only sets failbit on the local stream and the result is an
// empty string.
std::string rest_of(std::istream& in) {
    in.clear();
    std::ostringstream rest;
    rest << in.rdbuf();
    return rest.str();
}

// Samples fill the grid row by row: in a 3 wide map the fourth sample, 4, lands at x 0, y 1. The
// maximum comes from the stored cells, which is why 300 counts as 300 - 256 = 44.
TEST(PgmReader, ReadsATextHeaderIntoAByteMap) {
    const auto map = read_text("P2\n3 2\n255\n1 2 3\n4 5 300\n");
    ASSERT_NE(map, nullptr);
    EXPECT_NE(dynamic_cast<ByteMap*>(map.get()), nullptr);
    EXPECT_EQ(map->width, 3);
    EXPECT_EQ(map->height, 2);
    EXPECT_EQ(map->height_at(2, 0), 3.0);
    EXPECT_EQ(map->height_at(0, 1), 4.0);
    EXPECT_EQ(map->height_at(2, 1), 44.0); // 300 keeps its low 8 bits
    EXPECT_EQ(map->min_height, 1.0);
    EXPECT_EQ(map->max_height, 44.0);
}

// A maxval of 1010 needs more than 8 bits, hence the ShortMap. It only picks the map kind: the
// expected maximum height is 10, the largest sample, not 1010.
TEST(PgmReader, ReadsTheHandOffFile) {
    // As the export writes it: "%u %u\n", "%u\n", then "%i " with no line breaks.
    const auto map = read_text("P2\n2 2\n1010\n0 5 10 3 ");
    ASSERT_NE(map, nullptr);
    EXPECT_NE(dynamic_cast<ShortMap*>(map.get()), nullptr);
    EXPECT_EQ(map->height_at(1, 0), 5.0);
    EXPECT_EQ(map->height_at(0, 1), 10.0);
    EXPECT_EQ(map->min_height, 0.0);
    EXPECT_EQ(map->max_height, 10.0);
}

// maxval is kept as text because it is pasted into a header as written, which lets a row hold a
// value such as -5.
struct KindCase {
    const char* maxval;
    int bits;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// KindCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << "maxval " << c.maxval; }

class PgmMaxval : public testing::TestWithParam<KindCase> {};

TEST_P(PgmMaxval, PicksTheMapKind) {
    const auto map = read_text(std::string("P2 1 1 ") + GetParam().maxval + " 7");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->bits_per_sample, GetParam().bits);
    EXPECT_EQ(map->height_at(0, 0), 7.0);
}

// The rows sit on both sides of each change of width: 255 still gives 8 bits and 256 gives 16,
// 65535 still gives 16 and 65536 gives 32. Zero and negative maxvals are accepted here and fall
// into the 8-bit kind; the Netpbm rules refuse a maxval of 0.
INSTANTIATE_TEST_SUITE_P(Boundaries, PgmMaxval,
                         testing::Values(KindCase{"-5", 8}, KindCase{"0", 8}, KindCase{"255", 8},
                                         KindCase{"256", 16}, KindCase{"65535", 16}, KindCase{"65536", 32},
                                         KindCase{"2147483647", 32}));

TEST(PgmReader, RawSamplesFollowExactlyOneSeparator) {
    // The second sample, 9, is the code of a tab, so a reader that skipped white space between raw
    // samples would lose it.
    std::istringstream in("P5\n2 1\n255\n\x07\x09");
    auto map = read_pgm_map(in);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->height_at(0, 0), 7.0);
    EXPECT_EQ(map->height_at(1, 0), 9.0);

    // White space after the separator is sample data, not more separator.
    map = read_text("P5 3 1 255\n\n \t");
    // The first newline is the separator; the second newline, the blank and the tab are the three
    // samples.
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->height_at(0, 0), '\n');
    EXPECT_EQ(map->height_at(1, 0), ' ');
    EXPECT_EQ(map->height_at(2, 0), '\t');
}

TEST(PgmReader, RawMultiByteSamplesAreLeastSignificantByteFirst) {
    // The explicit length of 17 (13 header characters and 4 body bytes) keeps the final zero byte.
    // Built from the bare literal, the string would end at that zero and the body would be one
    // byte short. The first sample is 0x34 + 0x12 * 256 = 4660.
    auto map = read_text(std::string("P5 2 1 65535 \x34\x12\x01\x00", 17));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->bits_per_sample, 16);
    EXPECT_EQ(map->height_at(0, 0), 4660.0);
    EXPECT_EQ(map->height_at(1, 0), 1.0);

    // The top bit of this sample is set, so the expected height also shows that 32-bit samples are
    // unsigned; read as signed, it would be negative.
    map = read_text("P5 1 1 70000 \x01\x02\x03\x84");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->bits_per_sample, 32);
    EXPECT_EQ(map->height_at(0, 0), 2214789633.0); // 0x84030201
}

// The default rules take the magic as two tokens and skip blanks before and between them. The
// Netpbm table refuses both forms as NOT_PGM.
TEST(PgmReader, AcceptsWhiteSpaceBetweenMagicAndKind) {
    const auto map = read_text(" P \n 2\t2 1 9 4 5");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->height_at(1, 0), 5.0);
}

// A text number ends at the character after it, which must stay unread, so the blank before "rest"
// is still there. A raw body ends by count, so nothing stands between its last byte and "rest".
TEST(PgmReader, LeavesTheStreamAfterTheLastCharacterConsumed) {
    std::istringstream text("P2 2 1 255\n1 2 rest");
    ASSERT_NE(read_pgm_map(text), nullptr);
    EXPECT_EQ(rest_of(text), " rest");

    // A hex escape takes in as many hex digits as follow it. The trailing word can touch \x09 only
    // because 'r' is not one; a word starting with a to f would change the byte.
    std::istringstream raw("P5 2 1 255\n\x07\x09rest");
    ASSERT_NE(read_pgm_map(raw), nullptr);
    EXPECT_EQ(rest_of(raw), "rest");
}

// name becomes the test's suffix through the lambda at the end of the table, so it must be unique
// there and use only letters, digits and underscores.
struct BadInput {
    const char* name;
    std::string text;
};

void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

class PgmBadInput : public testing::TestWithParam<BadInput> {};

TEST_P(PgmBadInput, GivesNone) {
    std::istringstream in(GetParam().text);
    EXPECT_EQ(read_pgm_map(in), nullptr);
}

// Some rows defeat a check of the product alone: in BothNegative, -2 * -2 is 4 and the body does
// hold 4 bytes. In HugeRawHeader, 2147483647 squared times 4 bytes is 18446744056529682436, too
// large for a signed 64-bit count. RawShortSamplesShort has 3 bytes where two 16-bit samples need
// 4. CommentLine is refused only by these default rules; the Netpbm rules accept comments in the
// header.
INSTANTIATE_TEST_SUITE_P(
    Table, PgmBadInput,
    testing::Values(BadInput{"Empty", ""}, BadInput{"OnlyBlanks", " \n\t "}, BadInput{"MagicOnly", "P"},
                    BadInput{"NoWidth", "P2"}, BadInput{"NoHeight", "P2 3"}, BadInput{"NoMaxval", "P2 3 2"},
                    BadInput{"CommentLine", "P2\n# written by hand\n3 2\n255\n1 2 3 4 5 6"},
                    BadInput{"WidthNotANumber", "P2 x 2 255 1 2"}, BadInput{"MaxvalNotANumber", "P2 1 1 max 1"},
                    BadInput{"WidthBeyondInt", "P2 99999999999 1 255 1"},
                    BadInput{"MagicNotP", "Q2 1 1 255 1"}, BadInput{"LowerCaseMagic", "p2 1 1 255 1"},
                    BadInput{"KindThree", "P3 1 1 255 1 1 1"}, BadInput{"KindSix", "P6 1 1 255 abc"},
                    BadInput{"WidthZero", "P2 0 1 255 1"}, BadInput{"HeightZero", "P2 1 0 255 1"},
                    BadInput{"NegativeWidth", "P2 -3 2 255 1 2 3 4 5 6"},
                    BadInput{"BothNegative", "P5 -2 -2 255\nabcd"},
                    // Seekable input too short for the header's size.
                    BadInput{"RawBodyOneByteShort", "P5 2 2 255\nabc"},
                    BadInput{"RawShortSamplesShort", "P5 2 1 256\nabc"},
                    BadInput{"RawNoSeparator", "P5 1 1 255"},
                    BadInput{"TextBodyTooShort", "P2 3 3 255\n1 2"},
                    BadInput{"TextBodyMissing", "P2 3 2 255"},
                    BadInput{"HugeRawHeader", "P5 2147483647 2147483647 65536\n\x01\x02"},
                    BadInput{"HugeTextHeader", "P2 2147483647 2147483647 255\n1 2 3"}),
    [](const testing::TestParamInfo<BadInput>& param) { return std::string(param.param.name); });

TEST(PgmReader, SizeCheckIsExactAtTheBoundary) {
    // Raw: the body must hold every byte; text: one character per sample.
    EXPECT_NE(read_text("P5 2 2 255\nabcd"), nullptr);
    // Maxval 256 doubles the sample size, so the 2 x 2 grid needs 8 bytes: 7 fail here and 8 pass
    // on the next line.
    EXPECT_EQ(read_text("P5 2 2 256\nabcdefg"), nullptr);
    EXPECT_NE(read_text("P5 2 2 256\nabcdefgh"), nullptr);
    EXPECT_EQ(read_text("P2 2 2 255\n1 "), nullptr); // 4 samples, 3 characters
    // The newline after maxval counts towards the text length: "\n1 2" is 4 characters for 4
    // samples, just enough. The check is only a lower bound, so a map comes back although the text
    // supplies two samples.
    const auto map = read_text("P2 2 2 255\n1 2");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->height_at(1, 0), 2.0);
    EXPECT_EQ(map->height_at(0, 1), 0.0) << "a sample the text does not supply stays 0";
}

TEST(PgmReader, BigHeaderOnAShortFileGivesNone) {
    // The shape of a hand-off file for a 4097 x 4097 terrain, cut short: a map
    // would need 33 MB, the file holds a few bytes.
    EXPECT_EQ(read_text("P2\n4097 4097\n5000\n1 2 3 4 5 6 7 8 9 "), nullptr);
    // The raw counterpart: 4097 * 4097 samples of 2 bytes need 33570818 bytes, and the body has
    // 1000.
    EXPECT_EQ(read_text("P5\n4097 4097\n65535\n" + std::string(1000, '\x01')), nullptr);
    // Nor does a header that asks for more than can ever be allocated.
    TrickleBuf unseekable("P5 2147483647 2147483647 65536\n\x01\x02", 64);
    std::istream in(&unseekable);
    EXPECT_EQ(read_pgm_map(in), nullptr);
}

TEST(PgmReader, ReadsAHandOffFileFromDisk) {
    // Long enough that the text spans several blocks of the loader.
    std::string text = "P2\n300 200\n4999\n";
    // The samples cycle through 0 to 4998. The last has index 59999, and 59999 - 12 * 4999 = 11.
    for (int i = 0; i < 300 * 200; ++i)
        text += std::to_string(i % 4999) + " ";
    const auto path = std::filesystem::temp_directory_path() / "pgm_reader_test_hand_off.pgm";
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before it is opened for reading. Binary mode keeps the newlines as single characters on
    // every platform.
    std::ofstream(path, std::ios::binary) << text << "tail";
    {
        // The inner block closes the file before it is resized; Windows may refuse to change or
        // delete a file that is still open.
        std::ifstream in(path, std::ios::binary);
        const auto map = read_pgm_map(in);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->bits_per_sample, 16);
        EXPECT_EQ(map->height_at(299, 199), (300 * 200 - 1) % 4999);
        EXPECT_EQ(map->max_height, 4998.0);
        EXPECT_EQ(rest_of(in), " tail");
    }
    // The same header over a body cut to fewer characters than samples.
    std::filesystem::resize_file(path, 300 * 200 - 1);
    {
        // The whole file, header included, is now 59999 bytes, so its body must have fewer
        // characters than the 60000 samples.
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(read_pgm_map(in), nullptr);
    }
    std::filesystem::remove(path);
}

// This is stricter than the seekable case, where a text body that passes the length check may
// leave cells at 0. Here a missing sample costs the whole map.
TEST(PgmReader, BodyOfUnknownLengthMustHoldEverySample) {
    // Without a way to seek, the reader cannot check the length ahead: a
    // header alone must not allocate its grid (256 MB here), and a body that
    // ends or breaks before its last sample gives none.
    const std::pair<const char*, std::string> short_bodies[] = {
        {"text", "P2 3 1 255\n4 5"},
        {"text_bad_token", "P2 3 1 255\n4 x 6 7 8"},
        {"raw", std::string("P5 2 2 256\n\x01\x02\x03", 14)},
        {"raw_header_only", "P5 8000 8000 70000\n"},
    };
    for (const auto& [name, text] : short_bodies) {
        TrickleBuf pipe(text, 4);
        std::istream in(&pipe);
        EXPECT_EQ(read_pgm_map(in), nullptr) << name;
    }

    // A complete body gives the map that the same bytes give from a file, and
    // leaves the stream at the same place.
    for (const std::string text : {"P2 3 2 255\n1 2 3\n4 5 300 rest", "P5 2 1 256\n\x01\x02\x03\x04rest"}) {
        // The loop builds its strings from plain literals, which stop at a zero byte; the raw body
        // therefore uses only nonzero bytes.
        TrickleBuf pipe(text, 4);
        std::istream pipe_in(&pipe);
        std::istringstream file_in(text);
        const auto from_pipe = read_pgm_map(pipe_in);
        const auto from_file = read_pgm_map(file_in);
        ASSERT_NE(from_pipe, nullptr) << text;
        ASSERT_NE(from_file, nullptr) << text;
        EXPECT_EQ(from_pipe->bits_per_sample, from_file->bits_per_sample);
        // The sizes must agree before the loops below, which index both maps with the bounds of
        // from_file.
        ASSERT_EQ(from_pipe->width, from_file->width);
        ASSERT_EQ(from_pipe->height, from_file->height);
        for (int y = 0; y < from_file->height; ++y)
            for (int x = 0; x < from_file->width; ++x)
                EXPECT_EQ(from_pipe->height_at(x, y), from_file->height_at(x, y)) << text << " at " << x << "," << y;
        EXPECT_EQ(from_pipe->min_height, from_file->min_height);
        EXPECT_EQ(from_pipe->max_height, from_file->max_height);
        EXPECT_EQ(rest_of(pipe_in), rest_of(file_in));
    }
}

// ---------------------------------------------------------------------------
// The checked reading: every cell must receive its sample.

struct CheckedCase {
    const char* name;
    std::string text;
    bool seekable;
    PgmOutcome outcome;
    std::uint64_t samples_read; // when the reading stopped in the samples
};

void PrintTo(const CheckedCase& c, std::ostream* os) { *os << c.name; }

class PgmChecked : public testing::TestWithParam<CheckedCase> {};

// samples_read is compared only for SAMPLES_END and BAD_SAMPLE, so the count given in other rows
// has no effect.
TEST_P(PgmChecked, SaysWhereTheSamplesFail) {
    const CheckedCase& c = GetParam();
    TrickleBuf buffer(c.text, 5, c.seekable);
    std::istream in(&buffer);
    const PgmCheckedRead read = read_pgm_map_checked(in);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.map != nullptr, c.outcome == PgmOutcome::READ);
    if (c.outcome == PgmOutcome::SAMPLES_END || c.outcome == PgmOutcome::BAD_SAMPLE) {
        EXPECT_EQ(read.samples_read, c.samples_read);
    }
    // These values are fixed, so a row that expects READ must carry the same 3 x 2 grid: 4 as the
    // fourth sample and 300 or 0x2c, both stored as 44, as the last.
    if (read.map != nullptr) {
        EXPECT_EQ(read.map->height_at(2, 1), 44.0);
        EXPECT_EQ(read.map->height_at(0, 1), 4.0);
        EXPECT_EQ(read.map->max_height, 44.0);
    }
}

// Seeking decides which failure is reported. A short body of known length gives BODY_TOO_SHORT
// before samples are read; of unknown length it gives SAMPLES_END with the count of whole samples,
// so 3 bytes of 16-bit data count as 1. The text check is tighter than in read_pgm_map: six
// one-digit samples need 12 characters with the leading newline, and text_short_file has 10, which
// is refused although it exceeds one per sample.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PgmChecked,
    testing::Values(
        CheckedCase{"text_complete", "P2 3 2 255\n1 2 3\n4 5 300", true, PgmOutcome::READ, 6},
        CheckedCase{"text_complete_unseekable", "P2 3 2 255\n1 2 3\n4 5 300", false, PgmOutcome::READ, 6},
        CheckedCase{"raw_complete_unseekable", "P5 3 2 255\n\x01\x02\x03\x04\x05\x2c", false, PgmOutcome::READ, 6},
        // Long enough for the size check, yet no number at all.
        CheckedCase{"letters", "P2 3 2 255\n" + std::string(20, 'x'), true, PgmOutcome::BAD_SAMPLE, 0},
        CheckedCase{"letter_in_the_middle", "P2 3 2 255\n1 2 3 x 5 6", true, PgmOutcome::BAD_SAMPLE, 3},
        CheckedCase{"three_then_blanks", "P2 3 2 255\n1 2 3" + std::string(20, ' '), true,
                    PgmOutcome::SAMPLES_END, 3},
        CheckedCase{"three_unseekable", "P2 3 2 255\n1 2 3\n", false, PgmOutcome::SAMPLES_END, 3},
        CheckedCase{"raw_short_unseekable", "P5 2 2 256\n\x01\x02\x03", false, PgmOutcome::SAMPLES_END, 1},
        CheckedCase{"raw_header_only_unseekable", "P5 40000 40000 65535\n", false, PgmOutcome::SAMPLES_END, 0},
        CheckedCase{"raw_short_file", "P5 2 2 256\n\x01\x02\x03\x04\x05\x06\x07", true,
                    PgmOutcome::BODY_TOO_SHORT, 0},
        CheckedCase{"text_short_file", "P2 3 2 255\n1 2 3 4 5", true, PgmOutcome::BODY_TOO_SHORT, 0},
        CheckedCase{"kind_three", "P3 1 1 255 1 1 1", true, PgmOutcome::NOT_PGM, 0},
        CheckedCase{"width_zero", "P2 0 1 255 1", true, PgmOutcome::NOT_PGM, 0},
        CheckedCase{"comment", "P2\n# by hand\n3 2\n255\n1 2 3 4 5 6", true, PgmOutcome::NOT_PGM, 0}),
    [](const testing::TestParamInfo<CheckedCase>& param) { return std::string(param.param.name); });

// The table above runs as Bodies/PgmChecked, so the plain tests under this name form a suite of
// their own.
TEST(PgmChecked, TheCallerSeesTheHeaderBeforeAnythingIsAllocated) {
    // A pipe's worth of header for 6.4 GB of samples.
    const std::string header = "P5 40000 40000 70000\n";
    TrickleBuf buffer(header + "\x01\x02", 64);
    std::istream in(&buffer);
    PgmHeader seen;
    // The callback receives the parsed header and decides whether to go on; returning false ends
    // the reading as REFUSED. The header is copied out so that it can be examined after the call.
    const PgmCheckedRead read = read_pgm_map_checked(in, [&seen](const PgmHeader& h) {
        seen = h;
        return false;
    });
    EXPECT_EQ(read.outcome, PgmOutcome::REFUSED);
    EXPECT_EQ(read.map, nullptr);
    EXPECT_EQ(seen.kind, '5');
    EXPECT_EQ(seen.width, 40000);
    EXPECT_EQ(seen.height, 40000);
    EXPECT_EQ(seen.bits_per_sample(), 32);
    // The header has 21 characters with its newline, so 20 consumed means that even the separator
    // is still in the buffer.
    EXPECT_EQ(buffer.consumed(), header.size() - 1) << "nothing is read past maxval";
}

// The raw body is 2100 * 2100 * 2 = 8820000 bytes, above the 8388608 of one piece. The text grid
// of 4097 * 2048 = 8390656 one-byte samples passes that limit by only 2048.
TEST(PgmChecked, PiecesOfAnInputOfUnknownLengthJoinInOrder) {
    // More samples than one piece holds (8 MiB), raw and as text.
    const int width = 2100, height = 2100; // 4.41 million 16-bit samples
    std::string raw = "P5 " + std::to_string(width) + " " + std::to_string(height) + " 65535\n";
    for (int i = 0; i < width * height; ++i) {
        // Since 7919 is odd, its multiples run through all 65536 values before repeating, which is
        // why the maximum below is 65535. The product outgrows 32 bits, so it must be unsigned: it
        // then wraps, and the low 16 bits stay right.
        const unsigned v = (static_cast<unsigned>(i) * 7919u) & 0xFFFFu;
        // Low byte first, as the default rules read raw samples; the Netpbm test further down
        // pushes the high byte first.
        raw.push_back(static_cast<char>(v & 0xFF));
        raw.push_back(static_cast<char>(v >> 8));
    }
    TrickleBuf raw_buffer(raw, 4096);
    std::istream raw_in(&raw_buffer);
    PgmCheckedRead read = read_pgm_map_checked(raw_in);
    ASSERT_EQ(read.outcome, PgmOutcome::READ);
    // The block is untyped, so the cast must match the map's sample width: 16 bits here, 8 bits
    // for the text map with maxval 9. Cells lie row after row without gaps, so the running index i
    // addresses them directly.
    const auto* block = static_cast<const std::uint16_t*>(read.map->sample_block());
    int wrong = 0;
    // Mismatches are counted and checked once, because an expectation for each cell could print
    // millions of failures.
    for (int i = 0; i < width * height; ++i) wrong += block[i] != ((static_cast<unsigned>(i) * 7919u) & 0xFFFFu);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(read.map->max_height, 65535.0);

    const int columns = 4097, rows = 2048; // 8.39 million 8-bit samples
    std::string text = "P2 " + std::to_string(columns) + " " + std::to_string(rows) + " 9\n";
    for (int i = 0; i < columns * rows; ++i) {
        text.push_back(static_cast<char>('0' + i % 10));
        // Blanks and newlines alternate irregularly with the rows, showing that line breaks carry
        // no meaning for the grid.
        text.push_back(i % 37 == 0 ? '\n' : ' ');
    }
    TrickleBuf text_buffer(text, 4096);
    std::istream text_in(&text_buffer);
    read = read_pgm_map_checked(text_in);
    ASSERT_EQ(read.outcome, PgmOutcome::READ);
    const auto* bytes = static_cast<const std::uint8_t*>(read.map->sample_block());
    wrong = 0;
    for (int i = 0; i < columns * rows; ++i) wrong += bytes[i] != i % 10;
    EXPECT_EQ(wrong, 0);
}

} // namespace

// ---------------------------------------------------------------------------
// The checked reading by the Netpbm rules.

namespace netpbm {

// 2-byte samples most significant byte first.
std::string big_endian(std::initializer_list<unsigned> samples) {
    std::string bytes;
    for (unsigned v : samples) {
        // 483 is 0x01E3, so 0x01 is pushed and then 0xE3. Values must fit in 16 bits, since the
        // cast drops higher ones.
        bytes.push_back(static_cast<char>(v >> 8));
        bytes.push_back(static_cast<char>(v & 0xFF));
    }
    return bytes;
}

// The empty second argument means no header callback, so an unwanted size is never REFUSED here
// and the rules alone decide the outcome.
PgmCheckedRead read(const std::string& text, bool seekable) {
    TrickleBuf buffer(text, 3, seekable);
    std::istream in(&buffer);
    return read_pgm_map_checked(in, {}, PgmRules::NETPBM);
}

struct Accepted {
    const char* name;
    std::string text;
    int bits;
    std::vector<double> samples; // of the 3 x 2 grid, row 0 first
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class NetpbmAccepted : public testing::TestWithParam<Accepted> {};

// Both kinds of input must give the same map, since only the length check depends on seeking. The
// size is asserted first because the loops below are fixed to 3 x 2.
TEST_P(NetpbmAccepted, ReadsTheSamplesAsTheyAre) {
    const Accepted& c = GetParam();
    for (const bool seekable : {true, false}) {
        const PgmCheckedRead r = read(c.text, seekable);
        ASSERT_EQ(r.outcome, PgmOutcome::READ) << (seekable ? "file: " : "pipe: ") << r.header_fault;
        EXPECT_EQ(r.map->bits_per_sample, c.bits);
        ASSERT_EQ(r.map->width, 3);
        ASSERT_EQ(r.map->height, 2);
        std::vector<double> samples;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) samples.push_back(r.map->height_at(x, y));
        EXPECT_EQ(samples, c.samples) << (seekable ? "file" : "pipe");
    }
}

const std::string kGimp = "# Created by GIMP version 2.10.34 PNM plug-in\n";

// A '#' within a comment is plain text, and a carriage return ends a comment as a newline does.
// raw_maxval_one needs its length of 15 (9 header characters and 6 samples) because its samples
// include zeros. text_leading_zeros shows that a number is judged by its value, not by how many
// digits it has.
INSTANTIATE_TEST_SUITE_P(
    Inputs, NetpbmAccepted,
    testing::Values(
        // 483 is 0x01E3: read least significant byte first it would be 58113.
        Accepted{"raw_16_bit_as_gimp_writes", "P5\n" + kGimp + "3 2\n65535\n" + big_endian({483, 1, 256, 0, 65535, 7}),
                 16, {483, 1, 256, 0, 65535, 7}},
        Accepted{"text_as_gimp_writes", "P2\n" + kGimp + "3 2\n255\n1\n2\n3\n4\n5\n255\n", 8, {1, 2, 3, 4, 5, 255}},
        Accepted{"comments_between_every_token", "P2 #a\n3 # b #\n#c\n\n2\t#d\r255\n1 2 3\n4 5 6", 8,
                 {1, 2, 3, 4, 5, 6}},
        Accepted{"every_kind_of_white_space", "P5\v3\f2\r\n1000\n" + big_endian({1000, 999, 0, 1, 2, 3}), 16,
                 {1000, 999, 0, 1, 2, 3}},
        // After maxval one white-space character, then the samples, even if
        // they look like white space or a comment.
        Accepted{"raw_after_one_separator", "P5 3 2 255\t#\n \t\r\x05", 8, {'#', '\n', ' ', '\t', '\r', 5}},
        Accepted{"raw_maxval_one", std::string("P5 3 2 1\n\x01\x00\x01\x01\x00\x00", 15), 8, {1, 0, 1, 1, 0, 0}},
        Accepted{"raw_maxval_256", "P5 3 2 256\n" + big_endian({256, 255, 1, 0, 2, 3}), 16, {256, 255, 1, 0, 2, 3}},
        // Text samples of any length; the last may end the input.
        Accepted{"text_leading_zeros", "P2 3 2 65535\n0001 00 483\n000000000000000000000065535 2 7", 16,
                 {1, 0, 483, 65535, 2, 7}}),
    [](const testing::TestParamInfo<Accepted>& param) { return std::string(param.param.name); });

struct Refused {
    const char* name;
    std::string text;
    PgmOutcome outcome;
    std::string fault;          // BAD_HEADER: in header_fault
    std::uint64_t samples_read; // the samples before the failure
    std::uint64_t value;        // SAMPLE_ABOVE_MAXVAL
    // Rows run as a pipe unless they say otherwise. The last two set this to true, because
    // BODY_TOO_SHORT can arise only where the length is known: the same bytes give SAMPLES_END in
    // raw_short and BODY_TOO_SHORT in raw_short_file.
    bool seekable = false;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class NetpbmRefused : public testing::TestWithParam<Refused> {};

TEST_P(NetpbmRefused, SaysWhatBreaksTheRules) {
    const Refused& c = GetParam();
    const PgmCheckedRead r = read(c.text, c.seekable);
    EXPECT_EQ(r.outcome, c.outcome) << r.header_fault;
    EXPECT_EQ(r.map, nullptr);
    if (c.outcome == PgmOutcome::BAD_HEADER) {
        // Only a fragment of the message is looked for, so its wording may change around the
        // fragments in the table.
        EXPECT_NE(r.header_fault.find(c.fault), std::string::npos) << r.header_fault;
    }
    if (c.outcome == PgmOutcome::SAMPLES_END || c.outcome == PgmOutcome::BAD_SAMPLE ||
        c.outcome == PgmOutcome::SAMPLE_ABOVE_MAXVAL) {
        EXPECT_EQ(r.samples_read, c.samples_read);
    }
    if (c.outcome == PgmOutcome::SAMPLE_ABOVE_MAXVAL) {
        EXPECT_EQ(r.sample_value, c.value);
    }
}

using O = PgmOutcome;

// Samples above maxval are refused here, not cut to their low bits as under the default rules.
// raw_little_endian shows the gain: 0xE3 0x01 reads as 227 * 256 + 1 = 58113, above 1000, so wrong
// byte order is noticed. Numbers too large for 64 bits are reported as UINT64_MAX, and a long
// maxval is quoted by its first 30 digits. In comment_inside_the_width, the 1 and the 0 must not
// join into a width of 10.
INSTANTIATE_TEST_SUITE_P(
    Inputs, NetpbmRefused,
    testing::Values(
        // The magic: "P2" or "P5", the first two characters.
        Refused{"kind_three", "P3 3 2 255 1 1 1", O::NOT_PGM, "", 0, 0},
        Refused{"white_space_first", " P2 3 2 255 1 2 3 4 5 6", O::NOT_PGM, "", 0, 0},
        Refused{"white_space_in_the_magic", "P 2 3 2 255 1 2 3 4 5 6", O::NOT_PGM, "", 0, 0},
        Refused{"magic_runs_on", "P25 2 255 1 2 3 4 5 6 7 8 9 10", O::BAD_HEADER, "P2 is followed by '5'", 0, 0},
        // Comments only after white space.
        Refused{"comment_inside_the_width", "P2 1#c\n0 2 255\n", O::BAD_HEADER,
                "a comment starts inside or right after its width 1", 0, 0},
        Refused{"comment_touching_maxval", "P5 3 2 255#c\n\x01\x02\x03\x04\x05\x06", O::BAD_HEADER,
                "inside or right after its maxval 255", 0, 0},
        Refused{"comment_touching_the_magic", "P2#c\n3 2 255\n1 2 3 4 5 6", O::BAD_HEADER, "right after P2", 0, 0},
        // No comment after maxval: in a text body it is a bad sample.
        Refused{"comment_after_maxval", "P2 3 2 255\n# c\n1 2 3 4 5 6", O::BAD_SAMPLE, "", 0, 0},
        // The numbers.
        Refused{"maxval_zero", "P2 3 2 0\n0 0 0 0 0 0", O::BAD_HEADER, "its maxval 0 is not in 1 .. 65535", 0, 0},
        Refused{"maxval_65536", "P5 3 2 65536\n" + big_endian({1, 2, 3, 4, 5, 6}), O::BAD_HEADER,
                "its maxval 65536 is not in 1 .. 65535", 0, 0},
        Refused{"maxval_beyond_64_bits", "P2 3 2 123456789012345678901234567890123\n1 2 3 4 5 6", O::BAD_HEADER,
                "its maxval 123456789012345678901234567890... is not in", 0, 0},
        Refused{"width_zero", "P2 0 2 255\n", O::BAD_HEADER, "its width 0 is not in 1 .. 2147483647", 0, 0},
        Refused{"height_beyond_int", "P2 3 2147483648 255\n", O::BAD_HEADER, "its height 2147483648 is not in", 0, 0},
        Refused{"negative_width", "P2 -3 2 255\n1 2 3 4 5 6", O::BAD_HEADER, "'-' stands where its width should be", 0,
                0},
        Refused{"letter_after_maxval", "P5 3 2 255x\x01\x02\x03\x04\x05\x06", O::BAD_HEADER,
                "its maxval 255 is followed by 'x', not by white space", 0, 0},
        Refused{"ends_before_maxval", "P2\n# only the size\n3 2", O::BAD_HEADER, "it ends after its height 2", 0, 0},
        Refused{"ends_in_a_comment", "P2\n# nothing but this", O::BAD_HEADER, "it ends before its width", 0, 0},
        // The samples.
        Refused{"text_above_maxval", "P2 3 2 255\n1 2 3 4 300 6", O::SAMPLE_ABOVE_MAXVAL, "", 4, 300},
        Refused{"text_beyond_64_bits", "P2 3 2 255\n1 123456789012345678901234567890 3 4 5 6", O::SAMPLE_ABOVE_MAXVAL,
                "", 1, UINT64_MAX},
        Refused{"raw_byte_above_maxval", "P5 3 2 200\n\x01\x02\x03\x04\xC9\x06", O::SAMPLE_ABOVE_MAXVAL, "", 4, 201},
        // 483 written least significant byte first.
        Refused{"raw_little_endian", "P5 3 2 1000\n\xE3\x01" + big_endian({1, 2, 3, 4, 5}), O::SAMPLE_ABOVE_MAXVAL, "",
                0, 58113},
        Refused{"text_fraction", "P2 3 2 255\n1 2 1.5 4 5 6", O::BAD_SAMPLE, "", 2, 0},
        Refused{"text_sign", "P2 3 2 255\n1 2 3 +4 5 6", O::BAD_SAMPLE, "", 3, 0},
        Refused{"text_letter_after_digits", "P2 3 2 255\n1 2 3 4 5x 6", O::BAD_SAMPLE, "", 4, 0},
        Refused{"text_short", "P2 3 2 255\n1 2 3 4 5\n", O::SAMPLES_END, "", 5, 0},
        Refused{"raw_short", "P5 3 2 256\n" + big_endian({1, 2, 3, 4, 5}) + "\x01", O::SAMPLES_END, "", 5, 0},
        Refused{"raw_short_file", "P5 3 2 256\n" + big_endian({1, 2, 3, 4, 5}) + "\x01", O::BODY_TOO_SHORT, "", 0, 0,
                true},
        Refused{"raw_nothing_after_maxval", "P5 3 2 255", O::BODY_TOO_SHORT, "", 0, 0, true}),
    [](const testing::TestParamInfo<Refused>& param) { return std::string(param.param.name); });

TEST(NetpbmPieces, RawAndTextJoinInOrder) {
    // More 16-bit samples than one piece holds (8 MiB), as raw samples and as
    // text, from an input of unknown length and from one of known length.
    const int width = 2100, height = 2100;
    auto expected = [](int i) { return (static_cast<unsigned>(i) * 7919u) & 0xFFFFu; };
    const std::string size = std::to_string(width) + " " + std::to_string(height);
    std::string raw = "P5\n# pieces\n" + size + "\n65535\n";
    std::string text = "P2\n# pieces\n" + size + "\n65535\n";
    for (int i = 0; i < width * height; ++i) {
        raw.push_back(static_cast<char>(expected(i) >> 8));
        raw.push_back(static_cast<char>(expected(i) & 0xFF));
        text += std::to_string(expected(i));
        text.push_back(i % 17 == 0 ? '\n' : ' ');
    }
    // Pointers avoid copying these large strings into the list, and the address tells the failure
    // message below which input was used.
    for (const std::string* input : {&raw, &text}) {
        for (const bool seekable : {false, true}) {
            TrickleBuf buffer(*input, 4096, seekable);
            std::istream in(&buffer);
            const PgmCheckedRead r = read_pgm_map_checked(in, {}, PgmRules::NETPBM);
            // The test must stop here on another outcome, since the next line uses the map, which
            // is null unless the outcome is READ.
            ASSERT_EQ(r.outcome, PgmOutcome::READ);
            const auto* block = static_cast<const std::uint16_t*>(r.map->sample_block());
            int wrong = 0;
            for (int i = 0; i < width * height; ++i) wrong += block[i] != expected(i);
            EXPECT_EQ(wrong, 0) << (input == &raw ? "raw" : "text") << (seekable ? ", file" : ", pipe");
        }
    }
}

} // namespace netpbm
