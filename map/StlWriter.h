// Binary STL of a mesh in map (or grid) coordinates, for 3D printing.
//
// By default the surface alone: one facet per face, counter-clockwise seen
// from above, its normal pointing up. With a base depth the surface is
// closed into a solid: a wall down from every border edge (the grid's border
// and the rims of the holes where heights are missing) to a flat bottom that
// depth below the lowest height, and the bottom itself, the surface's faces
// laid flat on it and turned over. The solid is watertight (every edge is
// shared by exactly two facets, running opposite ways in them) and its
// facets face outward; where the surface touches itself at a single vertex
// a few faces are left out of it (see StlReport).
//
// Coordinates are 32-bit floats relative to an origin near the mesh's
// centre, since STL has nowhere to put an offset; the 80-byte header states
// it: "optiland terrain, origin X Y 0 ...".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "map/GeoObjWriter.h"

struct StlOptions {
    // Greater than 0: close the surface into a solid whose bottom lies this
    // far below the lowest height (after z_scale, in the mesh's units).
    double base_depth = 0.0;
    // Heights are multiplied by this (greater than 0) before anything else.
    double z_scale = 1.0;
    // What the mesh's x and y already had subtracted; added to the origin
    // the header states, so that it gives map coordinates.
    double origin_x = 0.0;
    double origin_y = 0.0;
    // Appended to the header text where it fits (e.g. "EPSG:32614"), made
    // one line of valid UTF-8 (embedded_text).
    std::string note;
    // The x and y the corners are given relative to (the header's origin,
    // less origin_x and origin_y); none: the centre of the mesh's bounding
    // box, each coordinate rounded to a whole number.
    std::optional<std::array<double, 2>> centre;
};

// What was written.
struct StlReport {
    std::size_t facets = 0;
    // Faces of the surface left out of the solid: where two fans of faces
    // meet only at a vertex (across holes), walls from both would share one
    // vertical edge and no closed solid passes through that point, so the
    // faces of every fan there but the largest are left out.
    std::size_t faces_left_out = 0;
};

// Writes the mesh; false with *error set (when given) if the mesh or an
// option cannot be written (a z_scale or base depth that is not a positive
// finite number, a base depth too small to show in 32-bit floats, a mesh
// check_geo_mesh refuses, more facets than STL counts) or a byte did not
// reach the stream.
bool write_stl(std::ostream& os, const GeoMesh& mesh, const StlOptions& options, std::string* error = nullptr,
               StlReport* report = nullptr);

// The surface written as it comes, for a mesh handed over a part at a time:
// the header first, counting no facets, then the facets of the triangles
// added. The count, four bytes at kCountOffset, is the caller's to set once
// all are written (the stream cannot go back): count_bytes(). Header and
// facets are those write_stl writes for the same options, a centre given.
class StlFacetStream {
public:
    static constexpr std::uint64_t kCountOffset = 80;

    // Writes the header. The options must give a centre and no base depth.
    StlFacetStream(std::ostream& os, const StlOptions& options);
    StlFacetStream(const StlFacetStream&) = delete;
    StlFacetStream& operator=(const StlFacetStream&) = delete;
    ~StlFacetStream();

    // Triangles as nine coordinates each: x, y and z of their three corners
    // in the mesh's units, counterclockwise seen from above. False, with
    // *error set (when given), for a scaled height out of the range of
    // 32-bit floats or more facets than STL counts (nothing of the call is
    // written then).
    bool add(const double* corners, std::size_t triangles, std::string* error = nullptr);
    // Writes out what is gathered; false, *error set, when a byte did not
    // reach the stream.
    bool flush(std::string* error = nullptr);
    std::uint64_t facets() const { return facets_; }
    // The count as the file holds it.
    std::array<char, 4> count_bytes() const;

private:
    struct Out;
    std::unique_ptr<Out> out_;
    double centre_x_, centre_y_, z_scale_;
    std::uint64_t facets_ = 0;
};
