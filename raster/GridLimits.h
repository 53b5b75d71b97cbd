// The grids a run accepts: at least 2 x 2 (the mesh starts from four distinct
// corners) and at most 2^31 - 1 points (the job counts points in an int).
#pragma once

#include <cstdint>
#include <string>

constexpr std::int64_t MAX_GRID_POINTS = 2147483647;

// Empty when the grid is acceptable, else the problem, e.g.
// "a 1 x 5 grid is smaller than 2 x 2". Sizes in 64 bits, so no product
// overflows.
inline std::string grid_size_problem(std::int64_t width, std::int64_t height) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width < 2 || height < 2) return "a " + size + " grid is smaller than 2 x 2";
    if (width * height > MAX_GRID_POINTS)
        return "a " + size + " grid is too large (more than " + std::to_string(MAX_GRID_POINTS) + " points)";
    return {};
}
