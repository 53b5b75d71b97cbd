// Pieces the binary writers of a GeoMesh (glTF, PLY, STL) share: the check
// of the mesh they are handed, its smooth vertex normals, the offset that
// keeps 32-bit coordinates precise, the figures a file records, and a buffer
// that hands binary records to the stream a block at a time.
//
// The records are written as the host holds them: every target of this build
// is little-endian, as the three formats are.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "map/GeoObjWriter.h"

static_assert(std::endian::native == std::endian::little, "the binary writers store records as the host holds them");

// What a file says about the mesh it holds, as the caller knows it: the
// CRS (an EPSG code or WKT; empty when there is none), the point and
// triangle counts of the refinement, its largest error and its tolerance.
struct MeshFigures {
    std::string crs;
    std::size_t points = 0;
    std::size_t triangles = 0;
    double largest_error = std::numeric_limits<double>::quiet_NaN();
    double tolerance = 0.0;
};

// Why the writers cannot take `mesh`, or empty when they can: a position
// that is not finite, a face index past the vertices, or arrays whose sizes
// do not agree.
std::string check_geo_mesh(const GeoMesh& mesh);

// Smooth vertex normals: at each vertex the sum of the normals of the faces
// around it, each as long as twice the face's area (the cross product of two
// of its edges), made unit length; heights are multiplied by z_scale first.
// x, y, z per vertex, in the mesh's axes (z up). A vertex whose faces add up
// to nothing (none has area) gets (0, 0, 1).
std::vector<float> vertex_normals(const GeoMesh& mesh, double z_scale = 1.0);

// The centre of the mesh's bounding box, each coordinate rounded to a whole
// number: subtracted before positions are narrowed to 32-bit floats, whose
// step then depends on the mesh's size, not on its place on the map.
std::array<double, 3> rounded_centre(const GeoMesh& mesh);

// Binary records gathered in a block and handed to the stream a block at a
// time. ok() is false once a write to the stream failed.
class BlockOut {
public:
    explicit BlockOut(std::ostream& os) : os_(os), buffer_(new char[kBlock]) {}
    BlockOut(const BlockOut&) = delete;
    BlockOut& operator=(const BlockOut&) = delete;

    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            if (used_ == kBlock) flush();
            const std::size_t n = std::min(kBlock - used_, size);
            std::memcpy(buffer_.get() + used_, p, n);
            used_ += n;
            p += n;
            size -= n;
        }
    }
    template <class T>
    void value(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes(&v, sizeof v);
    }
    void text(std::string_view s) { bytes(s.data(), s.size()); }

    // Room for one record of `size` bytes (at most kRecordMax), to be filled
    // by the caller: cheaper than value() for small records written by the
    // million.
    char* record(std::size_t size) {
        if (used_ + size > kBlock) flush();
        char* at = buffer_.get() + used_;
        used_ += size;
        return at;
    }

    bool flush() {
        if (used_ > 0) os_.write(buffer_.get(), static_cast<std::streamsize>(used_));
        used_ = 0;
        return static_cast<bool>(os_);
    }

    static constexpr std::size_t kRecordMax = 256;

private:
    static constexpr std::size_t kBlock = 1 << 20;
    std::ostream& os_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// Sets *error to `message` when error is given; returns false, for
// `return fail(error, "...")`.
inline bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}
