// optiland's writers of a mesh: Wavefront OBJ, glTF 2.0 (.glb, or .gltf
// with its buffer), binary PLY, binary STL and the HTML preview, each a
// function of the mesh, the stream its bytes go to and the options of its
// kind. They write what the command-line tool writes for the same mesh.
//
//   optiland::Mesh mesh = optiland::mesh(grid, options);
//   optiland::to_map(mesh, geotransform);          // map coordinates
//   optiland::GltfWriteOptions glb;
//   glb.placement.geotransform = geotransform;     // each vertex's grid point
//   glb.placement.crs = "EPSG:32614";
//   glb.compress = true;
//   std::ofstream out("terrain.glb", std::ios::binary);
//   optiland::write_glb(mesh, out, glb);
//
// Nothing is global and nothing is printed. Failures are exceptions of
// mesh.h's types: InvalidInput for a mesh or options that the kind cannot
// hold (a position that is not finite, an index past the vertices, no
// triangles for glTF and HTML, a drape image that is neither PNG nor JPEG,
// texture coordinates of vertices off the grid, an STL base that 32-bit
// floats cannot show), OutputFailed when a byte did not reach the stream,
// OutOfMemory when the writer's tables did not fit. A stream that failed
// may hold part of the file: write to a file that is put in place once
// whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "optiland/mesh.h"

namespace optiland {

// The stream did not take every byte of the file.
class OutputFailed : public Error {
public:
    using Error::Error;
};

// How every kind reads the mesh's vertices, and what the files say of them.
struct Placement {
    // The GDAL-style geotransform that the mesh was moved to map coordinates
    // with (to_map): with it each vertex's grid point (column, row) is known
    // again, which the glTF's texture coordinates and its quantized
    // compressed positions need. None: the mesh is in grid coordinates, x
    // the column and y the row, as mesh() gives it (OBJ and PLY say so in a
    // comment). Vertices of a mesh from elsewhere that are not at grid
    // points have none.
    std::optional<std::array<double, 6>> geotransform;
    // Subtracted from every x and y (32-bit viewers keep the precision of
    // map coordinates near it); OBJ and PLY state it, glTF and STL add it
    // back (the node's translation, the header's origin) and give their
    // 32-bit positions relative to it. None: nothing is subtracted, and
    // glTF and STL are relative to the centre of the mesh's bounding box.
    std::optional<std::array<double, 2>> origin;
    // Heights are multiplied by this (vertical exaggeration), greater than 0.
    double z_scale = 1.0;
    // The CRS as the files name it ("EPSG:32614 (WGS 84 / UTM zone 14N)",
    // a WKT, a PROJ string); empty: none. OBJ and PLY hold it in a comment
    // line, glTF in asset.extras, STL in its header, the preview beside the
    // view. Made one line of valid UTF-8 where it goes.
    std::string crs;
};

struct ObjWriteOptions {
    Placement placement;
    bool normals = false; // "vn" lines, smooth, area-weighted; faces "f a//a b//b c//c"
    bool y_up = false;    // (x, height, -y), as 3D programs' importers read OBJ; else (x, y, height)
};

struct GltfWriteOptions {
    Placement placement;
    bool normals = false; // smooth vertex normals, area-weighted
    // TEXCOORD_0 over the grid's extent, (column + 1/2, row + 1/2) /
    // (columns, rows): needs the grid's size and the vertices' grid points.
    bool uv = false;
    int grid_columns = 0;
    int grid_rows = 0;
    // A PNG or JPEG file's bytes, embedded as the base colour texture;
    // implies uv.
    std::vector<std::uint8_t> drape;
    // meshoptimizer's codecs (EXT_meshopt_compression); positions quantized
    // on the grid to a tenth of the mesh's tolerance where they fit 16 bits.
    bool compress = false;
};

struct PlyWriteOptions {
    Placement placement;
    bool normals = false; // float nx, ny, nz per vertex
};

struct StlWriteOptions {
    Placement placement;
    // Greater than 0: the surface closed into a solid whose flat bottom lies
    // this far below the lowest height (after z_scale); 0: the surface alone.
    double base_depth = 0.0;
};

struct HtmlWriteOptions {
    Placement placement;
    std::string title; // the page's title and heading; "Terrain mesh" when empty
};

// The figures that glTF and the preview record (points, triangles, largest
// error, tolerance) are the mesh's own.
void write_obj(const Mesh& mesh, std::ostream& os, const ObjWriteOptions& options = {});
void write_glb(const Mesh& mesh, std::ostream& os, const GltfWriteOptions& options = {});
// A .gltf to `json` and its buffer to `bin`, which the JSON names `bin_uri`
// (relative to the .gltf; escaped as URIs need). A drape goes in the buffer.
void write_gltf(const Mesh& mesh, std::ostream& json, std::ostream& bin, const std::string& bin_uri,
                const GltfWriteOptions& options = {});
void write_ply(const Mesh& mesh, std::ostream& os, const PlyWriteOptions& options = {});
void write_stl(const Mesh& mesh, std::ostream& os, const StlWriteOptions& options = {});
void write_html(const Mesh& mesh, std::ostream& os, const HtmlWriteOptions& options = {});

} // namespace optiland
