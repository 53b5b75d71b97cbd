// TIN output: one line per triangle with its three corners written out in
// full, moved so that the grid's middle (W / 2, H / 2, in whole numbers) is
// the origin; z is the stored height.
//
//   t -128 -128 10 128 -128 20 -128 128 30
#pragma once

#include <ostream>

class Triangle;
struct JobState;

// Writes the job's mesh; true when every byte reached the stream.
bool write_tin(std::ostream& os);
// The same for the mesh and map of `from`, any job record.
bool write_tin(const JobState& from, std::ostream& os);

// The line of one triangle, to current_stream; the user value is ignored.
void tin_face(Triangle* t, void* unused);
