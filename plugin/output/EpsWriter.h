// Encapsulated PostScript output: every mesh edge as one stroked line, in
// grid units, seen from above with grid row 0 at the top. The drawing is
// flipped inside its bounding box (0 0 W-1 H-1), so grid point (x, y) lands
// on the page at (x, H - 1 - y); nothing is scaled to fit a page.
//
//   12 0 13 5 L
#pragma once

#include <ostream>

class Edge;
struct JobState;

// Writes the whole document; true when every byte reached the stream.
bool write_eps(std::ostream& os);
// The same for the mesh and map of `from`, any job record.
bool write_eps(const JobState& from, std::ostream& os);

// The header: the comments with the bounding box, the flip and the two
// procedure definitions. True when every byte reached the stream.
bool write_eps_header(std::ostream& os);
bool write_eps_header(const JobState& from, std::ostream& os);

// EdgeVisitor: the line of one edge, to current_stream. The user value is
// ignored.
void eps_edge(Edge* e, void* unused);
