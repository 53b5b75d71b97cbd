// Writes the seeds of quantized_mesh_fuzz into the folder given: tiles the
// encoder writes, each after the byte that tells the target what follows
// (0 raw, 1 gzip, 2 raw deflate). Built in the fuzz tree on request:
//   cmake --build build/fuzz --target make_quantized_mesh_seeds
//   build/fuzz/make_quantized_mesh_seeds tests/fuzz/corpus/quantized_mesh_fuzz
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tiles/QuantizedMeshWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two triangles over the square.
QuantizedTile square() {
    return {7.0, 46.0, 7.0 + 180.0 / 1024, 46.0 + 180.0 / 1024, {0, 32767, 32767, 0}, {0, 0, 32767, 32767},
            {400.0, 410.0, 455.5, 420.25}, {0, 1, 2, 0, 2, 3}};
}

// A fan round an apex numbered last, with a vertex on the west edge.
QuantizedTile pyramid() {
    return {-120.0, 35.0, -120.0 + 180.0 / 256, 35.0 + 180.0 / 256, {0, 32767, 32767, 0, 0, 16384},
            {0, 0, 32767, 32767, 16384, 16384}, {100.0, 120.0, 140.0, 110.0, 105.0, 2100.0},
            {5, 0, 1, 5, 1, 2, 5, 2, 3, 5, 3, 4, 5, 4, 0}};
}

// 65537 vertices, an odd count above 65536 (32-bit indices after the
// padding), on a grid of 257 x 255 and two more in the middle, of which
// two triangles use the corners.
QuantizedTile wide() {
    QuantizedTile tile{0.0, 0.0, 180.0 / 64, 180.0 / 64, {}, {}, {}, {}};
    for (int r = 0; r < 255; ++r)
        for (int c = 0; c < 257; ++c) {
            tile.u.push_back(static_cast<std::uint16_t>(c * 32767 / 256));
            tile.v.push_back(static_cast<std::uint16_t>(r * 32767 / 254));
            tile.heights.push_back(10.0 * ((r + c) % 7));
        }
    tile.u.insert(tile.u.end(), {16000, 16001});
    tile.v.insert(tile.v.end(), {16000, 16001});
    tile.heights.insert(tile.heights.end(), {5.0, 6.0});
    const std::uint32_t sw = 0, se = 256, nw = 254 * 257, ne = 254 * 257 + 256;
    tile.triangles = {sw, se, ne, sw, ne, nw};
    return tile;
}

Bytes deflate_raw(const Bytes& plain) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&stream, static_cast<uLong>(plain.size())));
    stream.next_in = const_cast<Bytef*>(plain.data());
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

bool write(const std::string& path, std::uint8_t mode, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.put(static_cast<char>(mode));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_quantized_mesh_seeds FOLDER\n");
        return 1;
    }
    const std::string folder = argv[1];
    QuantizedMeshOptions extensions;
    extensions.normals = true;
    extensions.metadata = R"({"geometricerror":12.5})";
    QuantizedMeshOptions fixed_step;
    fixed_step.height_step = 0.25;
    const bool ok = write(folder + "/raw-square", 0, encode_quantized_mesh(square(), {})) &&
                    write(folder + "/raw-pyramid-extensions", 0, encode_quantized_mesh(pyramid(), extensions)) &&
                    write(folder + "/gzip-pyramid-step", 1, gzip_bytes(encode_quantized_mesh(pyramid(), fixed_step))) &&
                    write(folder + "/deflate-wide", 2, deflate_raw(encode_quantized_mesh(wide(), {})));
    if (!ok) std::fprintf(stderr, "make_quantized_mesh_seeds: cannot write into %s\n", folder.c_str());
    return ok ? 0 : 1;
}
