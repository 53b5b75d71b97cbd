// PLY, binary little-endian, of a mesh in map (or grid) coordinates: vertex
// x, y, z as doubles exactly as the mesh has them, faces as lists of three
// 32-bit indices counter-clockwise seen from above; optionally float normals
// nx, ny, nz per vertex. Comment lines (the CRS, the origin) follow the
// format line.
//
//   ply
//   format binary_little_endian 1.0
//   comment CRS EPSG:32614
//   element vertex 1234
//   property double x
//   property double y
//   property double z
//   element face 2400
//   property list uchar uint vertex_indices
//   end_header
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "map/GeoObjWriter.h"

struct PlyOptions {
    bool normals = false;              // adds float nx, ny, nz (smooth, area-weighted)
    std::vector<std::string> comments; // "comment <text>" lines, each made one line of valid UTF-8 (embedded_text)
};

// Writes the mesh; false with *error set (when given) if the mesh cannot be
// written (see check_geo_mesh) or a byte did not reach the stream.
bool write_ply(std::ostream& os, const GeoMesh& mesh, const PlyOptions& options, std::string* error = nullptr);
