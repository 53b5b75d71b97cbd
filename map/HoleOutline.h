// Holes that follow their outline. The writers leave out every face with a
// corner without a height of its own or that covers a grid point deeper in
// a hole than the outline's first ring (face_is_written); a face left out
// that also covers grid points with heights would take them with it, and
// the hole would eat into the terrain. This stage splits such faces: it
// inserts one of their points with a height (on the outline where there is
// one) until no face left out covers any besides its corners, so that each
// hole ends within a cell of the cells without heights.
#pragma once

#include <cstddef>
#include <functional>

#include "plugin/GreedyInsert.h"

// Inserts the points into `mesh` (whose faces are filed again as each
// insertion settles) while it has fewer than max_points points; the same
// points in the same order for the same mesh. has_height(x, y): whether
// grid point (x, y) has a height of its own. Returns the points added.
std::size_t follow_hole_outlines(GreedySubdivision& mesh, const std::function<bool(int x, int y)>& has_height,
                                 int max_points);
