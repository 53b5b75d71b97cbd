// Grid indices of mesh corners, and the OBJ numbering of the mesh vertices.
#pragma once

#include <vector>

#include "plugin/array.h"
#include "plugin/mesh/Geometry.h"

class GreedySubdivision;

struct GridPoint {
    int x; // column
    int y; // row
};

// Every mesh vertex is a grid point, so a corner's coordinates hold whole
// numbers; truncation toward zero turns them into the grid indices.
inline GridPoint grid_point(const Vec2& corner) { return GridPoint{static_cast<int>(corner.x), static_cast<int>(corner.y)}; }

// Called with the grid point (x, y) of a mesh vertex.
using VertexStep = void (*)(int x, int y);

// Numbers the vertices of the job's mesh 1, 2, ... in column-major grid order
// (column 0 from row 0 down, then column 1, ...) and returns vertex_numbers:
// a width x height grid whose cell (x, y) holds the number of grid point
// (x, y), or 0 where the point is not a vertex. The last number is the
// mesh's point_count. `step` (may be null) is then called for every vertex
// in number order, so a writer can emit the vertex list; `warm` (may be
// null) is called a few vertices ahead of `step` with the same points, to
// ask for what the step will read.
array2<int> number_vertices(VertexStep step, VertexStep warm = nullptr);

// The same numbering of any mesh over a width x height grid, without the
// steps: `order` receives the grid points of the vertices in number order.
array2<int> number_vertices(const GreedySubdivision& mesh, int width, int height, std::vector<GridPoint>& order);
