/*
 * Reads an image file into memory and proves that it can be decoded, returning the very bytes that
 * were tested. The checks run from cheap to costly: size and leading bytes while reading, then a
 * PNG's chunk structure, then a full decode through GDAL from an in-memory file over the same
 * buffer. Each helper reports by a string that is empty on success, and the first one that is not
 * ends the work. Small guard objects give back the descriptor, the GDAL option, the in-memory file
 * and the dataset on every path out.
 */
#include "raster/DrapeImage.h"

#include <gdal.h>
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "raster/GdalInput.h"

namespace {

enum class ImageKind { None, Png, Jpeg };

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Input shorter than a signature never matches it, so a file of a few bytes gives None and nothing
// is read past the end.
ImageKind kind_of(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() >= sizeof kPngSignature && std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0)
        return ImageKind::Png;
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return ImageKind::Jpeg;
    return ImageKind::None;
}

// Closes a descriptor when it goes.
struct Descriptor {
    // Stays -1 when open fails, and the destructor then closes nothing.
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the whole file into `bytes`, at most DRAPE_MAX_BYTES of it. Stops
// once its first bytes show that it is no image (a device such as
// /dev/zero gives bytes without end). Empty on success, else the problem.
std::string read_bytes(const std::string& path, const std::string& named, std::vector<std::uint8_t>& bytes) {
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return "cannot read " + named + ": " + std::strerror(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return "cannot read " + named + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return named + " is a directory";
    if (S_ISREG(st.st_mode)) {
        if (static_cast<std::uint64_t>(st.st_size) > DRAPE_MAX_BYTES)
            return named + " is larger than the 1 GiB a drape may take";
        // The size only spares reallocations; the loop below applies the limit again, since a file
        // can grow while it is read and a pipe has no size here.
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::vector<std::uint8_t> piece(std::size_t(1) << 20);
    bool kind_checked = false;
    for (;;) {
        const ssize_t got = ::read(file.fd, piece.data(), piece.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return "cannot read " + named + ": " + std::strerror(errno);
        }
        if (got == 0) break;
        // Tested before the piece is appended, so the buffer never holds more than the limit.
        if (bytes.size() + static_cast<std::size_t>(got) > DRAPE_MAX_BYTES)
            return named + " is larger than the 1 GiB a drape may take";
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
        // A pipe may deliver fewer than eight bytes at first, so the test waits until the longest
        // signature could be complete. Input that ends sooner is judged after the loop.
        if (!kind_checked && bytes.size() >= sizeof kPngSignature) {
            if (kind_of(bytes) == ImageKind::None) return named + " is neither a PNG nor a JPEG file";
            kind_checked = true;
        }
    }
    if (bytes.empty()) return named + " is empty";
    if (kind_of(bytes) == ImageKind::None) return named + " is neither a PNG nor a JPEG file";
    return {};
}

// The bytes 00 00 01 02 give 258. Each byte is widened before its shift, so a high first byte does
// not overflow a signed int.
std::uint32_t big_endian(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A PNG's chunks (length, name, data, CRC) from the signature to IEND: the
// decoder stops after the last row, so a file cut after it is found here.
std::string png_chunks_problem(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = sizeof kPngSignature;
    // Twelve bytes are a chunk's fixed part: four of length, four of name and four of CRC. A first
    // chunk with 13 bytes of data starts at 8, so the next one starts at 8 + 12 + 13 = 33.
    while (at + 12 <= bytes.size()) {
        const std::uint32_t length = big_endian(&bytes[at]);
        const std::uint8_t* name = &bytes[at + 4];
        if (!std::all_of(name, name + 4, [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }))
            return "the chunk at byte " + std::to_string(at) + " has no name";
        // The loop's condition keeps this subtraction from wrapping below zero, and comparing this
        // way avoids a sum with a length taken from the file.
        if (length > bytes.size() - at - 12)
            return "it is cut short inside its " + std::string(name, name + 4) + " chunk at byte " + std::to_string(at);
        if (std::memcmp(name, "IEND", 4) == 0) return {};
        at += 12 + static_cast<std::size_t>(length);
    }
    return "it is cut short before its IEND chunk";
}

// Sets a GDAL option for this thread while it lives.
class ThreadOption {
public:
    // The former value is copied into a string, because the pointer GDAL returns need not survive
    // the set that follows.
    ThreadOption(const char* key, const char* value) : key_(key) {
        if (const char* old = CPLGetThreadLocalConfigOption(key, nullptr)) {
            old_ = old;
            had_ = true;
        }
        CPLSetThreadLocalConfigOption(key, value);
    }
    // A null value removes the thread's setting, which differs from setting it to an empty string;
    // had_ tells the two apart.
    ~ThreadOption() { CPLSetThreadLocalConfigOption(key_, had_ ? old_.c_str() : nullptr); }
    ThreadOption(const ThreadOption&) = delete;
    ThreadOption& operator=(const ThreadOption&) = delete;

private:
    // Only the pointer is kept, so the key must outlive the object, as a string literal does.
    const char* key_;
    std::string old_;
    bool had_ = false;
};

// The bytes as a file of GDAL's in-memory file system (without a copy),
// removed when it goes.
class MemoryFile {
public:
    // The object's address makes the name unique among those alive in the process, so drapes read
    // in parallel do not share a file.
    explicit MemoryFile(std::vector<std::uint8_t>& bytes)
        : name_("/vsimem/optiland-drape-" + std::to_string(reinterpret_cast<std::uintptr_t>(this))) {
        // FALSE leaves the buffer owned by the caller: the vector must outlive this object and
        // must not be resized meanwhile. Closing the handle keeps the file, which stays reachable
        // by name until it is unlinked.
        VSIFCloseL(VSIFileFromMemBuffer(name_.c_str(), bytes.data(), static_cast<vsi_l_offset>(bytes.size()), FALSE));
    }
    ~MemoryFile() { VSIUnlink(name_.c_str()); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// Decodes every pixel of the image, a strip of rows at a time (the pixels
// themselves are not kept: the file's bytes are what is embedded).
std::string decode_problem(std::vector<std::uint8_t>& bytes, ImageKind kind) {
    // Anything but Png is taken as JPEG, so the caller must have ruled out None, as read_bytes
    // does.
    const char* driver = kind == ImageKind::Png ? "PNG" : "JPEG";
    const std::string as = std::string(" as a ") + driver;
    if (const std::string problem = raster_driver_problem(driver); !problem.empty())
        return "cannot be decoded" + as + ": " + problem;
    // libjpeg reports a file cut short as a warning and gives grey rows.
    const ThreadOption strict_jpeg("GDAL_ERROR_ON_LIBJPEG_WARNING", "TRUE");
    // Declared before the dataset's closer and therefore destroyed after it: GDAL closes the
    // dataset while its file still exists.
    const MemoryFile file(bytes);
    // Naming the one driver keeps GDAL from trying its other formats on these bytes.
    const char* const drivers[] = {driver, nullptr};
    const char* const no_siblings[] = {nullptr};
    CPLErrorReset();
    GDALDatasetH dataset = GDALOpenEx(file.name().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr,
                                      no_siblings);
    if (dataset == nullptr) return "does not open" + as + gdal_detail();
    struct Closer {
        GDALDatasetH d;
        ~Closer() { GDALClose(d); }
    } closer{dataset};
    const int width = GDALGetRasterXSize(dataset), height = GDALGetRasterYSize(dataset);
    const int bands = GDALGetRasterCount(dataset);
    if (width > DRAPE_MAX_SIDE || height > DRAPE_MAX_SIDE)
        return "is " + std::to_string(width) + " x " + std::to_string(height) + " pixels; a drape may have at most " +
               std::to_string(DRAPE_MAX_SIDE) + " on a side (the largest texture that graphics cards take)";
    if (width < 1 || height < 1 || bands < 1) return "has no pixels";
    // Strips of about a megabyte, one row at least.
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(bands);
    // An image 1000 pixels wide with 3 bands has 3000 bytes a row, hence strips of 349 rows. The
    // check for empty dimensions above keeps the divisor from being zero and the clamp's bounds in
    // order.
    const int strip = static_cast<int>(std::clamp<std::size_t>((std::size_t(1) << 20) / row_bytes, 1, height));
    std::vector<std::uint8_t> pixels(row_bytes * static_cast<std::size_t>(strip));
    for (int y = 0; y < height; y += strip) {
        // The last strip is shorter when the height is no multiple of the strip.
        const int rows = std::min(strip, height - y);
        // Cleared for each strip, because the last error is tested beside the return code: a
        // failure that GDAL only reports still counts, and an older one does not.
        CPLErrorReset();
        if (GDALDatasetRasterIO(dataset, GF_Read, 0, y, width, rows, pixels.data(), width, rows, GDT_Byte, bands,
                                nullptr, 0, 0, 0) != CE_None ||
            CPLGetLastErrorType() == CE_Failure)
            return "does not decode" + as + " (row " + std::to_string(y) + " and on)" + gdal_detail();
    }
    return {};
}

} // namespace

std::optional<std::vector<std::uint8_t>> read_drape_image(const std::string& path, std::string& problem) {
    const std::string named = "the drape image '" + path + "'";
    try {
        std::vector<std::uint8_t> bytes;
        // Also clears what the caller's string held before, so it is empty when an image is
        // returned.
        problem = read_bytes(path, named, bytes);
        if (!problem.empty()) return std::nullopt;
        const ImageKind kind = kind_of(bytes);
        if (kind == ImageKind::Png) {
            if (const std::string chunks = png_chunks_problem(bytes); !chunks.empty()) {
                problem = named + " is not a whole PNG file: " + chunks;
                return std::nullopt;
            }
        }
        if (const std::string decoding = decode_problem(bytes, kind); !decoding.empty()) {
            // The decoder's texts start with a verb and need the name in front, whereas those of
            // read_bytes already contain it.
            problem = named + " " + decoding;
            return std::nullopt;
        }
        return bytes;
    } catch (const std::bad_alloc&) {
        // Covers the file's buffer as well as the strip's, so running out of memory here becomes
        // an ordinary problem text instead of an exception.
        problem = "not enough memory to read and decode " + named;
        return std::nullopt;
    }
}
