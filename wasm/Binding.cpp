// The functions the npm package's JavaScript calls (wasm/npm/index.js): the
// library's meshing call (include/optiland/mesh.h), the quantized-mesh
// encoder and the glTF writer, each behind a C function that catches every
// exception and hands back a result with a status and a message, so that a
// bad grid or a full memory is a JavaScript Error and never an abort of the
// module. A result is owned by the caller until olw_free.
#include <emscripten/emscripten.h>
#include <emscripten/heap.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "map/GltfWriter.h"
#include "optiland/mesh.h"
#include "tiles/QuantizedMeshWriter.h"

namespace {

enum Status { kOk = 0, kInvalidInput = 1, kOutOfMemory = 2, kCancelled = 3, kFailed = 4 };

struct Result {
    int status = kOk;
    std::string message;
    std::vector<float> vertices;           // x, y, height per vertex
    std::vector<std::uint32_t> triangles;  // 3 per triangle
    double points = 0;
    double largest_error = 0;
    int tolerance_met = 0;
    std::vector<std::uint8_t> bytes;       // a tile or a .glb
};

// Bytes the module may still take: its memory's maximum less what malloc
// holds (the stack and static data are small beside a grid).
double memory_left() {
    const struct mallinfo info = mallinfo();
    return static_cast<double>(emscripten_get_heap_max()) - static_cast<double>(info.uordblks);
}

template <class Work>
Result* run(Work work) {
    Result* r = new (std::nothrow) Result;
    if (r == nullptr) return nullptr;
    try {
        work(*r);
    } catch (const optiland::InvalidInput& e) {
        r->status = kInvalidInput, r->message = e.what();
    } catch (const optiland::OutOfMemory& e) {
        r->status = kOutOfMemory, r->message = e.what();
    } catch (const optiland::Cancelled& e) {
        r->status = kCancelled, r->message = e.what();
    } catch (const std::bad_alloc&) {
        r->status = kOutOfMemory, r->message = "not enough memory in the WebAssembly module";
    } catch (const std::invalid_argument& e) {
        r->status = kInvalidInput, r->message = e.what();
    } catch (const std::exception& e) {
        r->status = kFailed, r->message = e.what();
    } catch (...) {
        r->status = kFailed, r->message = "an unknown failure";
    }
    if (r->status != kOk) {
        // Nothing of a failed call is kept but its message.
        std::vector<float>().swap(r->vertices);
        std::vector<std::uint32_t>().swap(r->triangles);
        std::vector<std::uint8_t>().swap(r->bytes);
    }
    return r;
}

optiland::SampleType sample_type(int type) {
    switch (type) {
    case 0: return optiland::SampleType::Float32;
    case 1: return optiland::SampleType::Int16;
    case 2: return optiland::SampleType::UInt16;
    case 3: return optiland::SampleType::UInt8;
    case 4: return optiland::SampleType::Float64;
    case 5: return optiland::SampleType::Int32;
    }
    throw optiland::InvalidInput("the heights' type is not one the mesher reads");
}

// The mesh's arrays as the caller handed them back, checked against the
// grid they came from.
void check_mesh(const float* vertices, int vertex_count, const std::uint32_t* triangles, int triangle_count,
                int width, int height) {
    if (width < 2 || height < 2) throw std::invalid_argument("the mesh's grid is below 2 x 2 points");
    if (vertex_count < 3 || triangle_count < 1) throw std::invalid_argument("the mesh has no triangle");
    for (int i = 0; i < vertex_count; ++i) {
        const float x = vertices[3 * i], y = vertices[3 * i + 1], z = vertices[3 * i + 2];
        if (!(x >= 0 && x <= width - 1 && y >= 0 && y <= height - 1 && x == std::floor(x) && y == std::floor(y)))
            throw std::invalid_argument("vertex " + std::to_string(i) + " is not a point of the " +
                                        std::to_string(width) + " x " + std::to_string(height) + " grid");
        if (!std::isfinite(z)) throw std::invalid_argument("vertex " + std::to_string(i) + " has no finite height");
    }
    for (long long k = 0; k < 3LL * triangle_count; ++k)
        if (triangles[k] >= static_cast<std::uint32_t>(vertex_count))
            throw std::invalid_argument("a triangle names vertex " + std::to_string(triangles[k]) + " of " +
                                        std::to_string(vertex_count));
}

} // namespace

extern "C" {

// Meshes a packed grid (type: 0 float32, 1 int16, 2 uint16, 3 uint8,
// 4 float64, 5 int32); max_points < 0: no limit. More than one thread
// (the threaded module) refines tiles of tile_size cells at once.
EMSCRIPTEN_KEEPALIVE Result* olw_mesh(const void* data, int type, int width, int height, double tolerance,
                                      double max_points, int has_nodata, double nodata, int threads, int tile_size) {
    return run([&](Result& r) {
        optiland::GridView grid;
        grid.data = data;
        grid.width = width;
        grid.height = height;
        grid.type = sample_type(type);
        grid.has_nodata = has_nodata != 0;
        grid.nodata = nodata;
        if (width >= 2 && height >= 2) {
            // The float map, its marks and a dense mesh, as the library
            // reckons them, against this module's memory.
            const double cells = static_cast<double>(width) * height;
            if (cells * (4.0 + 0.125 + 50.0) > memory_left())
                throw optiland::OutOfMemory("a " + std::to_string(width) + " x " + std::to_string(height) +
                                            " grid and its mesh need more than the WebAssembly memory's " +
                                            std::to_string(emscripten_get_heap_max() >> 20) + " MiB");
        }
        optiland::MeshOptions options;
        options.tolerance = tolerance;
        options.max_points = max_points < 0 ? -1 : static_cast<long long>(max_points);
        options.threads = threads;
        options.tile_size = tile_size;
        const optiland::Mesh mesh = optiland::mesh(grid, options);
        r.vertices.assign(mesh.vertices.begin(), mesh.vertices.end());
        r.triangles = mesh.triangles;
        r.points = static_cast<double>(mesh.points);
        r.largest_error = mesh.largest_error;
        r.tolerance_met = mesh.tolerance_met ? 1 : 0;
    });
}

// One quantized-mesh tile of a mesh of a width x height grid over the
// square west..east, south..north (degrees), row 0 at the north: the bytes
// as the tool writes a tile before gzip.
EMSCRIPTEN_KEEPALIVE Result* olw_quantized_mesh(const float* vertices, int vertex_count, const std::uint32_t* triangles,
                                                int triangle_count, int width, int height, double west, double south,
                                                double east, double north, int normals) {
    return run([&](Result& r) {
        check_mesh(vertices, vertex_count, triangles, triangle_count, width, height);
        QuantizedTile tile;
        tile.west = west, tile.south = south, tile.east = east, tile.north = north;
        for (int i = 0; i < vertex_count; ++i) {
            const double x = vertices[3 * i], y = vertices[3 * i + 1];
            tile.u.push_back(static_cast<std::uint16_t>(std::lround(x * 32767.0 / (width - 1))));
            tile.v.push_back(static_cast<std::uint16_t>(std::lround((height - 1 - y) * 32767.0 / (height - 1))));
            tile.heights.push_back(vertices[3 * i + 2]);
        }
        // Counter-clockwise with rows running down is clockwise with v north.
        for (int t = 0; t < triangle_count; ++t)
            tile.triangles.insert(tile.triangles.end(), {triangles[3 * t], triangles[3 * t + 2], triangles[3 * t + 1]});
        QuantizedMeshOptions options;
        options.normals = normals != 0;
        r.bytes = encode_quantized_mesh(tile, options);
    });
}

// A .glb of the mesh, uncompressed: positions at grid points (x the column,
// y the row) or, with a transform, at t[0] + x t[1] + y t[2],
// t[3] + x t[4] + y t[5], less the origin; heights times z_scale.
EMSCRIPTEN_KEEPALIVE Result* olw_glb(const float* vertices, int vertex_count, const std::uint32_t* triangles,
                                     int triangle_count, int width, int height, const double* transform,
                                     double origin_x, double origin_y, double z_scale, int normals, double points,
                                     double largest_error, double tolerance) {
    return run([&](Result& r) {
        check_mesh(vertices, vertex_count, triangles, triangle_count, width, height);
        GeoMesh mesh;
        mesh.positions.reserve(3 * static_cast<std::size_t>(vertex_count));
        mesh.grid_points.reserve(2 * static_cast<std::size_t>(vertex_count));
        for (int i = 0; i < vertex_count; ++i) {
            const double c = vertices[3 * i], row = vertices[3 * i + 1];
            double x = c, y = row;
            if (transform != nullptr) {
                x = transform[0] + c * transform[1] + row * transform[2];
                y = transform[3] + c * transform[4] + row * transform[5];
            }
            mesh.positions.insert(mesh.positions.end(), {x - origin_x, y - origin_y, vertices[3 * i + 2] * z_scale});
            mesh.grid_points.insert(mesh.grid_points.end(), {static_cast<int>(c), static_cast<int>(row)});
        }
        mesh.faces.assign(triangles, triangles + 3 * static_cast<std::size_t>(triangle_count));
        // A transform that mirrors (north up, rows running south) turns the
        // faces over: they stay counter-clockwise seen from above.
        if (transform != nullptr && transform[1] * transform[5] - transform[2] * transform[4] < 0)
            for (std::size_t k = 0; k + 2 < mesh.faces.size(); k += 3) std::swap(mesh.faces[k + 1], mesh.faces[k + 2]);
        GltfOptions options;
        options.normals = normals != 0;
        options.grid_columns = width;
        options.grid_rows = height;
        options.origin_x = origin_x;
        options.origin_y = origin_y;
        options.figures.points = static_cast<std::size_t>(points);
        options.figures.triangles = static_cast<std::size_t>(triangle_count);
        options.figures.largest_error = largest_error;
        options.figures.tolerance = tolerance;
        std::ostringstream os;
        std::string error;
        if (!write_glb(os, mesh, options, &error)) throw std::invalid_argument(error);
        const std::string bytes = std::move(os).str();
        r.bytes.assign(bytes.begin(), bytes.end());
    });
}

EMSCRIPTEN_KEEPALIVE int olw_status(const Result* r) { return r->status; }
EMSCRIPTEN_KEEPALIVE const char* olw_message(const Result* r) { return r->message.c_str(); }
EMSCRIPTEN_KEEPALIVE const float* olw_vertices(const Result* r) { return r->vertices.data(); }
EMSCRIPTEN_KEEPALIVE int olw_vertex_count(const Result* r) { return static_cast<int>(r->vertices.size() / 3); }
EMSCRIPTEN_KEEPALIVE const std::uint32_t* olw_triangles(const Result* r) { return r->triangles.data(); }
EMSCRIPTEN_KEEPALIVE int olw_triangle_count(const Result* r) { return static_cast<int>(r->triangles.size() / 3); }
EMSCRIPTEN_KEEPALIVE double olw_points(const Result* r) { return r->points; }
EMSCRIPTEN_KEEPALIVE double olw_largest_error(const Result* r) { return r->largest_error; }
EMSCRIPTEN_KEEPALIVE int olw_tolerance_met(const Result* r) { return r->tolerance_met; }
EMSCRIPTEN_KEEPALIVE const std::uint8_t* olw_bytes(const Result* r) { return r->bytes.data(); }
EMSCRIPTEN_KEEPALIVE int olw_byte_count(const Result* r) { return static_cast<int>(r->bytes.size()); }
EMSCRIPTEN_KEEPALIVE void olw_free(Result* r) { delete r; }

// Bytes malloc holds now, and the most the module's memory may grow to:
// the package's tests watch the first stay flat over many calls.
EMSCRIPTEN_KEEPALIVE double olw_heap_in_use() { return static_cast<double>(mallinfo().uordblks); }
EMSCRIPTEN_KEEPALIVE double olw_heap_max() { return static_cast<double>(emscripten_get_heap_max()); }
}
