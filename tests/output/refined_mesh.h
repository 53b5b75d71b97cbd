// A refined mesh over fractal terrain, for the tests that check the writers
// against each other and against outside readers.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "plugin/Job.h"
#include "tools/fractal_terrain.h"

// Sets up the job over a width x height fractal field refined to `points`
// vertices.
inline void start_refined_job(int width, int height, int points, double vertical_scale = 1.0,
                              double horizontal_scale = 1.0) {
    const std::vector<std::uint32_t> heights = fractal_terrain(width, height, 11, 3000);
    std::unique_ptr<Map> map = Map::make(16, width, height);
    ASSERT_NE(map, nullptr);
    auto& cells = static_cast<ShortMap&>(*map);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            cells.cell(x, y) = static_cast<std::uint16_t>(heights[static_cast<std::size_t>(y) * width + x]);
    map->compute_range();
    init_job(points, std::move(map), 0.0, vertical_scale, horizontal_scale);
    ASSERT_NE(job.triangulation, nullptr);
    refine_to_goal();
    ASSERT_EQ(job.triangulation->point_count(), points);
}
