#include "plugin/Job.h"

#include <climits>
#include <fstream>
#include <iostream>
#include <string_view>

#include "plugin/MessageBox.h"
#include "plugin/heightfield/PgmReader.h"

thread_local JobState job;

namespace {

void report_unloadable() {
    show_message_box("Unable to load height field", "Tesselation Plugin", MessageButtons::OKCancel);
}

// Drops the previous job's mesh before its map: the mesh refers to the map.
void drop_job() {
    job.triangulation.reset();
    job.height_map.reset();
}

void start_job(int max_points, std::unique_ptr<Map> map, double tolerance, double vertical_scale,
               double horizontal_scale, const MeshBuilder& build = nullptr) {
    job.tolerance = tolerance;
    job.max_points = max_points;
    job.vertical_scale = vertical_scale;
    job.horizontal_scale = horizontal_scale;
    drop_job();

    // The corners of a grid narrower than 2 would not be distinct.
    if (map == nullptr || map->width < 2 || map->height < 2) {
        report_unloadable();
        return;
    }
    job.height_map = std::move(map);
    // Building the mesh already scans its first two triangles.
    job.active_mask = &job.default_mask;
    GreedySetup setup;
    setup.mask = job.active_mask;
    setup.notes = [](std::string_view line) { std::cerr << line << std::endl; };
    job.triangulation = build ? build(*job.height_map) : std::make_unique<GreedySubdivision>(*job.height_map, setup);
    // A mesh built elsewhere weighs through the job's mask from here on.
    if (build && job.triangulation != nullptr) job.triangulation->set_mask(*job.active_mask);
    if (job.max_points < 0) {
        const long long all = static_cast<long long>(job.height_map->width) * job.height_map->height;
        job.max_points = all > INT_MAX ? INT_MAX : static_cast<int>(all);
    }
}

} // namespace

void init_job(int max_points, const char* path, double tolerance, double vertical_scale, double horizontal_scale) {
    std::unique_ptr<Map> map;
    {
        std::ifstream in(path != nullptr ? path : "", std::ios::in | std::ios::binary);
        if (in.is_open()) map = read_pgm_map(in);
    }
    start_job(max_points, std::move(map), tolerance, vertical_scale, horizontal_scale);
}

void init_job(int max_points, std::istream& in, double tolerance, double vertical_scale, double horizontal_scale) {
    start_job(max_points, read_pgm_map(in), tolerance, vertical_scale, horizontal_scale);
}

void init_job(int max_points, std::unique_ptr<Map> map, double tolerance, double vertical_scale,
              double horizontal_scale) {
    start_job(max_points, std::move(map), tolerance, vertical_scale, horizontal_scale);
}

void init_job(int max_points, std::unique_ptr<Map> map, double tolerance, double vertical_scale,
              double horizontal_scale, const MeshBuilder& build) {
    start_job(max_points, std::move(map), tolerance, vertical_scale, horizontal_scale, build);
}

bool keep_refining() {
    if (!(job.triangulation->largest_error() > job.tolerance)) return false;
    return job.triangulation->point_count() < job.max_points;
}

void refine_to_goal(const ProgressObserver& observer) {
    constexpr int kObserveEvery = 4096;
    int steps = 0;
    while (keep_refining()) {
        if (!job.triangulation->refine_step()) break;
        if (observer && ++steps % kObserveEvery == 0) {
            observer(job.triangulation->point_count(), job.triangulation->largest_error());
        }
    }
    if (observer) observer(job.triangulation->point_count(), job.triangulation->largest_error());
    report_goal();
}

void report_goal() {
    std::cerr << "Goal conditions met:" << std::endl;
    std::cerr << "     error=" << job.triangulation->largest_error() << " [thresh=" << job.tolerance << "]"
              << std::endl;
    std::cerr << "     points=" << job.triangulation->point_count() << " [limit=" << job.max_points << "]"
              << std::endl;
}
