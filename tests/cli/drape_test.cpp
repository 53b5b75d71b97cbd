// --drape embeds a PNG or JPEG only when its whole picture decodes within
// the size a texture may have: anything else is refused with one error line
// that names the image, and the old output is kept.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

// A drape that cannot be used counts as a failure to write the output, not as a bad input or a
// usage error.
constexpr int OUTPUT = 4;

// Grey noise, so that the compressed data fills most of the file.
std::vector<double> noise(int w, int h) {
    std::vector<double> v(static_cast<std::size_t>(w) * h);
    // The fixed seed gives the same picture on each run, and unsigned arithmetic wraps at 2^32 by
    // definition.
    std::uint32_t s = 12345;
    for (double& x : v) {
        s = s * 1103515245u + 12345u;
        // Takes bits 16 to 23. The low bits of such a generator repeat after short cycles, the
        // lowest merely alternating, and would compress too well.
        x = (s >> 16) & 0xFF;
    }
    return v;
}

// Returns the bytes of the image, but the file it was written to stays in the folder too, so a
// listing meant for comparison has to be taken after this call.
std::string image_file(const TempFolder& dir, const char* driver, const char* name) {
    const std::string path = dir.path(name);
    EXPECT_TRUE(write_raster(path, driver, GDT_Byte, 64, 48, noise(64, 48), std::nullopt)) << name;
    return read_file(path);
}

// Overwrites bytes in place, highest first, and never lengthens s, so at + bytes must lie within
// it. For 100000 (0x186A0) in 4 bytes it writes 00 01 86 A0, for 65500 in 2 bytes FF DC.
void put_big_endian(std::string& s, std::size_t at, std::uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) s[at + k] = static_cast<char>(v >> (8 * (bytes - 1 - k)));
}

// A PNG whose header claims this size, with the header's CRC made right.
std::string png_claiming(std::string png, std::uint32_t width, std::uint32_t height) {
    // After the 8 bytes of signature come the length of IHDR at 8, its type at 12 and its data at
    // 16, which starts with the width and then the height.
    put_big_endian(png, 16, width, 4);
    put_big_endian(png, 20, height, 4);
    // The CRC covers the type and the 13 bytes of data, 17 in all from offset 12, and stands right
    // behind them at 29. It is computed after both sizes are set, or the image would be refused
    // for its checksum and not for its size.
    const auto* ihdr = reinterpret_cast<const Bytef*>(png.data() + 12);
    put_big_endian(png, 29, static_cast<std::uint32_t>(crc32(0, ihdr, 17)), 4);
    return png;
}

// A JPEG whose frame header (SOF0) claims this size.
std::string jpeg_claiming(std::string jpeg, std::uint16_t width, std::uint16_t height) {
    // The marker takes two bytes, the segment's length two and the sample precision one, so the
    // height is at 5 and the width at 7. JPEG headers carry no checksum that would need mending.
    const std::size_t sof = jpeg.find("\xFF\xC0");
    EXPECT_NE(sof, std::string::npos);
    put_big_endian(jpeg, sof + 5, height, 2);
    put_big_endian(jpeg, sof + 7, width, 2);
    return jpeg;
}

struct BadDrape {
    // Also becomes the name of the test, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    // Makes the drape in the folder and returns its path.
    std::function<std::string(const TempFolder&)> make;
    // Each of these must be found in the line, not just one.
    std::vector<std::string> mentions; // in the error line besides the path
    // Bytes of address space for the tool's run. Only the endless /dev/zero sets it.
    std::uint64_t address_space_limit = 0;
};

// GoogleTest finds this function through the type's namespace and uses it in its messages. Without
// it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const BadDrape& c, std::ostream* os) { *os << c.name; }

// A file of these bytes in the folder.
std::function<std::string(const TempFolder&)> file_of(std::function<std::string(const TempFolder&)> bytes) {
    // Captures bytes by copy, because the returned function runs only when the test does, long
    // after file_of has returned.
    return [bytes](const TempFolder& dir) {
        const std::string content = bytes(dir);
        const std::string path = dir.path("drape.img");
        write_file(path, content);
        return path;
    };
}

std::string png(const TempFolder& dir) { return image_file(dir, "PNG", "made.png"); }
std::string jpeg(const TempFolder& dir) { return image_file(dir, "JPEG", "made.jpg"); }
// Enough to pass for a PNG by its first bytes, so the cases built on it must be refused for what
// follows.
const std::string kPngSignature("\x89PNG\r\n\x1A\n", 8);

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kTwoGiB = 0; // AddressSanitizer's shadow memory exceeds any such limit
#else
// The cast comes before the shift because 2 << 30 is 2147483648, one more than a 32-bit int holds.
// Under this limit, a tool that tried to read all of /dev/zero would run out of address space and
// give another error than the one expected.
constexpr std::uint64_t kTwoGiB = std::uint64_t(2) << 30;
#endif

class BadDrapes : public testing::TestWithParam<BadDrape> {};

// An exit with a code and no signal shows that the tool refused the image itself and did not crash
// on it.
TEST_P(BadDrapes, AreRefusedAndTheOldFileKept) {
    const BadDrape& c = GetParam();
    TempFolder dir;
    write_text_pgm(dir.path("terrain.pgm"), 17, 13, terrain_steps(17, 13, 5), 5000);
    const std::string drape = c.make(dir);
    const std::string glb = dir.path("out.glb");
    // Three bytes that no mesh would consist of, so any write to the output shows.
    write_file(glb, "old");
    // Listed once the drape and the old output are there, so that a difference afterwards comes
    // from the tool's run.
    const std::vector<std::string> before = dir.entries();

    ToolRunOptions options;
    options.address_space_limit = c.address_space_limit;
    const ToolRun run = run_optiland({dir.path("terrain.pgm"), "-o", glb, "--drape", drape, "-q"}, options);
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exit_code, OUTPUT) << run.err;
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("Error: ", 0), 0u) << run.err;
    EXPECT_NE(lines[0].find("drape image '" + drape + "'"), std::string::npos) << lines[0];
    for (const std::string& m : c.mentions) EXPECT_NE(lines[0].find(m), std::string::npos) << lines[0];
    EXPECT_EQ(read_file(glb), "old");
    EXPECT_EQ(dir.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Images, BadDrapes,
    testing::Values(
        BadDrape{"missing", [](const TempFolder& dir) { return dir.path("none.png"); }, {"No such file or directory"}},
        BadDrape{"folder", [](const TempFolder& dir) { return dir.root(); }, {"is a directory"}},
        BadDrape{"empty_file", file_of([](const TempFolder&) { return std::string(); }), {"is empty"}},
        BadDrape{"dev_null", [](const TempFolder&) { return std::string("/dev/null"); }, {"is empty"}},
        BadDrape{"dev_zero", [](const TempFolder&) { return std::string("/dev/zero"); },
                 {"neither a PNG nor a JPEG"}, kTwoGiB},
        BadDrape{"gif", file_of([](const TempFolder&) { return std::string("GIF89a\x01\0\x01\0\0\0\0;", 14); }),
                 {"neither a PNG nor a JPEG"}},
        BadDrape{"bare_png_signature", file_of([](const TempFolder&) { return kPngSignature; }), {"cut short"}},
        BadDrape{"random_after_png_signature",
                 file_of([](const TempFolder&) {
                     std::string s = kPngSignature;
                     // The noise stands where the length and type of the first chunk belong.
                     for (double v : noise(200, 1)) s += static_cast<char>(v);
                     return s;
                 }),
                 {"not a whole PNG"}},
        BadDrape{"png_cut_in_half", file_of([](const TempFolder& dir) {
                     const std::string p = png(dir);
                     // The noise makes the compressed rows most of the file, so its middle falls
                     // inside IDAT.
                     return p.substr(0, p.size() / 2);
                 }),
                 {"cut short inside its IDAT chunk"}},
        // Every row is there: the decoder alone would take it.
        BadDrape{"png_without_iend", file_of([](const TempFolder& dir) {
                     const std::string p = png(dir);
                     // IEND has no data: 4 bytes of length, 4 of type and 4 of CRC make the 12 cut
                     // off.
                     return p.substr(0, p.size() - 12);
                 }),
                 {"cut short before its IEND chunk"}},
        BadDrape{"png_with_a_broken_row", file_of([](const TempFolder& dir) {
                     // The compressed rows' bytes changed, the chunks intact.
                     std::string p = png(dir);
                     const std::size_t idat = p.find("IDAT");
                     // The find gives the chunk's type, so its data begins 4 further on and the
                     // change starts 36 bytes into it. XOR with a value other than zero alters
                     // each of the 40 bytes and keeps the file's length.
                     for (std::size_t k = idat + 40; k < idat + 80; ++k) p[k] = static_cast<char>(p[k] ^ 0x5A);
                     return p;
                 }),
                 {"does not decode as a PNG"}},
        BadDrape{"png_claiming_100000_square",
                 file_of([](const TempFolder& dir) { return png_claiming(png(dir), 100000, 100000); }),
                 {"100000 x 100000 pixels", "at most 16384 on a side"}},
        // A hole on disk: refused by its size before it is read.
        BadDrape{"png_over_1_gib",
                 [](const TempFolder& dir) {
                     const std::string path = dir.path("huge.png");
                     write_file(path, png(dir));
                     // One byte past 2^30. The real PNG at the front keeps the signature right, so
                     // only the size can be the reason.
                     std::filesystem::resize_file(path, (std::uintmax_t(1) << 30) + 1);
                     return path;
                 },
                 {"larger than the 1 GiB"}},
        BadDrape{"jpeg_cut_in_half", file_of([](const TempFolder& dir) {
                     const std::string j = jpeg(dir);
                     return j.substr(0, j.size() / 2);
                 }),
                 {"does not decode as a JPEG", "Premature end"}},
        BadDrape{"jpeg_without_its_end", file_of([](const TempFolder& dir) {
                     const std::string j = jpeg(dir);
                     // Takes off the two bytes of the end marker and leaves the picture data
                     // whole. A decoder such as libjpeg only warns of this, so the warning has to
                     // count as a failure.
                     return j.substr(0, j.size() - 2);
                 }),
                 {"does not decode as a JPEG"}},
        BadDrape{"jpeg_claiming_65500_square",
                 file_of([](const TempFolder& dir) { return jpeg_claiming(jpeg(dir), 65500, 65500); }),
                 {"65500 x 65500 pixels", "at most 16384 on a side"}}),
    [](const testing::TestParamInfo<BadDrape>& param) { return std::string(param.param.name); });

// A PNG and a JPEG that decode are embedded as they are, byte for byte.
TEST(Drape, AnImageThatDecodesIsEmbeddedAsItsFileBytes) {
    TempFolder dir;
    write_text_pgm(dir.path("terrain.pgm"), 17, 13, terrain_steps(17, 13, 5), 5000);
    for (const auto& [file, mime] : {std::pair{png(dir), "image/png"}, std::pair{jpeg(dir), "image/jpeg"}}) {
        // Both images get the same name, which tells neither kind, so the type in the output has
        // to come from the content.
        write_file(dir.path("drape.img"), file);
        const ToolRun run =
            run_optiland({dir.path("terrain.pgm"), "-o", dir.path("out.glb"), "--drape", dir.path("drape.img"), "-q"});
        ASSERT_EQ(run.exit_code, 0) << mime << ": " << run.err;
        const std::string glb = read_file(dir.path("out.glb"));
        // Finds the image only if its bytes lie in the output unchanged and in one piece.
        EXPECT_NE(glb.find(file), std::string::npos) << mime;
        EXPECT_NE(glb.find(std::string("\"mimeType\":\"") + mime + "\""), std::string::npos) << mime;
    }
}

} // namespace
