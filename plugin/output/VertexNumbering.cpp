#include "plugin/output/VertexNumbering.h"

#include <cassert>
#include <cstddef>

#include "plugin/Job.h"

// The marks and the numbers are stored row by row, so both passes run along
// the rows: a column-by-column walk would touch a new cache line at every
// point. Counting the vertices of each column first gives each column's
// first number; the second pass then hands out numbers that are exactly
// those of the column-major order.
array2<int> number_vertices(const GreedySubdivision& mesh, int width, int height, std::vector<GridPoint>& order) {

    std::vector<int> next(static_cast<std::size_t>(width), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) next[static_cast<std::size_t>(x)] += mesh.is_used(x, y) ? 1 : 0;
    int first = 1;
    for (int& n : next) {
        const int count = n;
        n = first;
        first += count;
    }
    const int vertices = first - 1;
    assert(vertices == mesh.point_count());

    array2<int> vertex_numbers(width, height);
    order.assign(static_cast<std::size_t>(vertices), GridPoint{0, 0});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (mesh.is_used(x, y)) {
                const int number = next[static_cast<std::size_t>(x)]++;
                vertex_numbers(x, y) = number;
                order[static_cast<std::size_t>(number - 1)] = GridPoint{x, y};
            }
        }
    }

    return vertex_numbers;
}

array2<int> number_vertices(VertexStep step, VertexStep warm) {
    std::vector<GridPoint> order;
    array2<int> vertex_numbers = number_vertices(*job.triangulation, job.height_map->width, job.height_map->height, order);
    if (step != nullptr) {
        constexpr std::size_t kAhead = 16;
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (warm != nullptr && i + kAhead < order.size()) warm(order[i + kAhead].x, order[i + kAhead].y);
            step(order[i].x, order[i].y);
        }
    }
    return vertex_numbers;
}
