// VRML 2.0 output: a light, a background of the user's colour, a viewpoint
// placed from the scales, and one textured indexed face set. VRML x is the
// grid column times horizontal_scale, y the height times vertical_scale,
// z the row times horizontal_scale. Vertices are indexed in the order of
// their key texts (VertexKeys.h).
#pragma once

#include <cstdint>
#include <ostream>

class Triangle;
struct JobState;

// Writes the whole world. `texture_name` (null counts as empty) is written
// as a VRML string, a backslash or double quote in it escaped by a
// backslash; `colour` is 0x00BBGGRR. Any failure inside, such as running out
// of memory, ends the writer with false; the lines finished up to then stay
// in the stream. True when every byte reached the stream.
bool write_vrml(std::ostream& os, const char* texture_name, std::uint32_t colour);
// The same for the mesh, map and scales of `from`, any job record.
bool write_vrml(const JobState& from, std::ostream& os, const char* texture_name, std::uint32_t colour);

class VertexKeys;

// Fills `keys` (made for the job's grid) with the keys of every mesh vertex,
// through collect_corners, and sorts them: the world's vertex order.
void collect_vertex_keys(VertexKeys& keys);

// FaceVisitor: adds the keys of the triangle's three corners to the vertex
// order being built. The user value is ignored.
void collect_corners(Triangle* t, void* unused);

// FaceVisitor: the face line of one triangle, to current_stream. The user
// value is ignored.
void vrml_face(Triangle* t, void* unused);
