// glTF 2.0 of a mesh in map (or grid) coordinates: binary .glb, or JSON
// .gltf with its buffer in a .bin beside it.
//
// One scene, one node, one mesh with one primitive of triangles. glTF's
// axes are y-up, so a position (x east, y north, z up) is written as
// (x, z, -y): east, up, south; faces stay counter-clockwise seen from above.
// The node's translation holds the origin in full double precision and the
// positions are 32-bit floats relative to it (the centre of the mesh's
// bounding box, rounded, plus whatever the mesh's x and y had subtracted:
// translation plus position gives the map coordinates). Indices are 16-bit
// when every index fits (at most 65535 vertices), else 32-bit. One material,
// not metallic, carries the draped image when there is one.
//
// Compressed, the vertex and index streams go through meshoptimizer's codecs
// (EXT_meshopt_compression). Positions are then quantized to 16-bit integers
// (KHR_mesh_quantization) where the mesh allows it: vertices on the grid
// points of an affine grid (any map transform without shear) are stored as
// their grid offsets, exact, with the heights on a step no coarser than a
// tenth of the tolerance; the node's scale and rotation (about the up axis)
// turn them back into map coordinates. Where that does not fit in 16 bits
// (a grid over 65535 points wide, heights spanning more than 65534 steps, a
// zero tolerance, or a mesh off any affine grid) positions stay floats as in
// the plain file. Texture coordinates are then 16-bit, normalized; normals
// 8-bit, normalized, beside float positions, and floats beside 16-bit ones
// (the node's scale, a pixel across and a fraction of a metre up, would
// leave 8 or 16 bits too few for a normal's small components). Vertices and
// faces are reordered for the codecs (neighbours in turn), and the streams
// are encoded side by side on threads of their own; the bytes written do not
// depend on the threads.
//
// asset.extras holds the figures: {"crs", "points", "triangles",
// "largest_error", "tolerance"}.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "map/GeoObjWriter.h"
#include "map/MeshStreams.h"

struct GltfOptions {
    bool normals = false; // smooth vertex normals, area-weighted
    bool uv = false;      // TEXCOORD_0 over the raster's extent: (column + 1/2, row + 1/2) / (columns, rows)
    // A PNG or JPEG file's bytes, embedded as the base colour texture;
    // implies uv.
    std::vector<std::uint8_t> drape;
    bool compress = false;
    // The grid's size, which the texture coordinates span (needed for uv).
    int grid_columns = 0;
    int grid_rows = 0;
    // What the mesh's x and y already had subtracted; added back in the
    // node's translation.
    double origin_x = 0.0;
    double origin_y = 0.0;
    // The point (in the mesh's x, y, z) that float positions are given
    // relative to, the node's translation adding it back (with the origin);
    // none: the centre of the mesh's bounding box, rounded. A quantized
    // compressed file keeps its grid's frame instead.
    std::optional<std::array<double, 3>> centre;
    // For asset.extras; its tolerance also sets the quantization step.
    MeshFigures figures;
};

// A .glb. False with *error set (when given) if the mesh or an option cannot
// be written (a mesh check_geo_mesh refuses, one without faces, a drape
// image that is neither PNG nor JPEG, uv without the grid's size, more than
// a .glb can hold) or a byte did not reach the stream.
bool write_glb(std::ostream& os, const GeoMesh& mesh, const GltfOptions& options, std::string* error = nullptr);

// A .gltf to `json` and its buffer to `bin`, which the JSON names as
// `bin_uri` (a path relative to the .gltf; escaped as URIs need). A draped
// image goes in the buffer too.
bool write_gltf(std::ostream& json, std::ostream& bin, const std::string& bin_uri, const GeoMesh& mesh,
                const GltfOptions& options, std::string* error = nullptr);

// Where a .gltf's buffer goes, chosen once its bytes are known: given them,
// it sets `uri` to the name that the JSON gives the buffer (a path relative
// to the .gltf) and returns the stream the bytes go to, or null when it has
// none. A name that follows from the bytes lets a new .gltf and its buffer
// take the place of an old pair without touching the buffer the old .gltf
// names until the new one is in place.
using GltfBufferSink = std::function<std::ostream*(std::string_view bytes, std::string& uri)>;

// A .gltf to `json`, its buffer where `buffer` says; otherwise as above.
bool write_gltf(std::ostream& json, const GltfBufferSink& buffer, const GeoMesh& mesh, const GltfOptions& options,
                std::string* error = nullptr);
