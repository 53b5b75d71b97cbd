// Wavefront OBJ in map coordinates, for meshes of georeferenced rasters.
//
// Each vertex is the grid point's position under the raster's affine
// transform (x east, y north, z the height), less an origin that keeps the
// numbers small for viewers that work in 32-bit floats; numbers are written
// in the shortest form that reads back to the same double. Faces run
// counter-clockwise seen from above (z up, right-handed), whatever the sign
// of the transform. Where grid points have no height, a face with a corner
// among them (its height filled in) is left out, and so is a face that
// covers (inside it or on its edges) a point deeper in the hole than the
// outline's first ring or that covers points none of which has a height, so
// missing data shows as holes that end within a cell of it; so are the
// vertices only such faces use.
// Comment lines (the CRS, the origin) come first, each made one line of
// valid UTF-8 (embedded_text).
//
//   # CRS EPSG:32614
//   v 500030 4649970 1283.25
//   f 1 3 2
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

struct GeoObjLayout {
    // The position of grid point (column, row):
    // x = t[0] + column * t[1] + row * t[2], y = t[3] + column * t[4] + row * t[5]
    std::array<double, 6> transform{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    double origin_x = 0.0; // subtracted from every x
    double origin_y = 0.0; // and y
    std::vector<std::string> comments; // written as "# <text>" lines (see append_obj_comment)
    // OBJ only: vertices as (x, height, -y), y up as the importers of 3D
    // programs take it (a rotation: faces stay counter-clockwise seen from
    // above); else (x, y, height), z up as GIS programs take it.
    bool y_up = false;
    // Heights are multiplied by this (vertical exaggeration).
    double z_scale = 1.0;
    // Whether grid point (x, y) has a height; null: every point has one.
    std::function<bool(int x, int y)> has_height;
    // The grid's columns and rows, for a writer of faces handed over in
    // parts (the whole mesh's writers take them from the job's map).
    int grid_columns = 0;
    int grid_rows = 0;
};

// The job's mesh as the map sees it: every vertex a written face uses, row
// by row of the grid, at its map position (less the origin) with its
// height; faces as 0-based vertex indices, counter-clockwise seen from above.
// Faces left out as above. The base of the OBJ and of the other writers of
// map coordinates.
struct GeoMesh {
    std::vector<double> positions; // x, y, z per vertex
    std::vector<int> grid_points;  // column, row per vertex
    std::vector<std::uint32_t> faces; // three indices per face
    std::size_t vertex_count() const { return positions.size() / 3; }
    std::size_t face_count() const { return faces.size() / 3; }
};
GeoMesh extract_geo_mesh(const GeoObjLayout& layout);
// The same for any mesh over `map` (which it refers to), not the job's.
class GreedySubdivision;
class Map;
GeoMesh extract_geo_mesh(GreedySubdivision& mesh, const Map& map, const GeoObjLayout& layout);

// Whether a face with these corners (column, row of each) of a columns x
// rows grid is written: its corners have heights, and every grid point it
// covers (inside it or on its edges) has a height or is next to one (one of
// its eight neighbours has one), and some of them, its corners aside, have
// one (or it covers none).
bool face_is_written(const std::array<int, 6>& corners, int columns, int rows,
                     const std::function<bool(int x, int y)>& has_height);

// Writes the job's mesh; true when every byte reached the stream.
bool write_geo_obj(std::ostream& os, const GeoObjLayout& layout);
// The same for a mesh extracted with `layout`, with a "vn" line per vertex
// when `normals` (x, y, z per vertex, z up, turned as the vertices are for
// y_up) is given, and faces that name them ("f 1//1 2//2 3//3").
bool write_geo_obj(std::ostream& os, const GeoObjLayout& layout, const GeoMesh& mesh, const std::vector<float>* normals);

// One line of such a file: "# text" with the text made fit to embed
// (embedded_text: one line, valid UTF-8, bounded), "v x y z" (numbers in
// their shortest form), and "f a b c" with 1-based vertex numbers.
void append_obj_comment(std::string& out, std::string_view text);
void append_obj_vertex(std::string& out, double x, double y, double z);
// The same for map position (x, y) and height z as `layout` places it (y_up).
void append_obj_vertex(std::string& out, const GeoObjLayout& layout, double x, double y, double z);
void append_obj_face(std::string& out, std::uint64_t a, std::uint64_t b, std::uint64_t c);
