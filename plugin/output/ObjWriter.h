// Wavefront OBJ output: the vertex list in column-major grid order, then one
// face per triangle referring to it by 1-based number. x and y are the grid
// column and row, z the stored height; no header, normals or scaling.
//
//   v 0 12 317
//   f 3 17 9
#pragma once

#include <ostream>

class Triangle;
struct JobState;

// Writes the job's mesh; true when every byte reached the stream.
bool write_obj(std::ostream& os);
// The same for the mesh and map of `from`, any job record.
bool write_obj(const JobState& from, std::ostream& os);

// The vertex line of grid point (x, y), to current_stream.
void obj_vertex(int x, int y);

// The face line of a triangle, to current_stream; `vertex_numbers` is the
// array2<int> of number_vertices.
void obj_face(Triangle* t, void* vertex_numbers);
